#include "runtime/DiagnosticsController.h"

#include "base/Text.h"
#include "runtime/DiagnosticMode.h"
#include "runtime/Logger.h"

namespace kavro {

namespace {

constexpr const char* logTag = "DIAG";
constexpr double minimumVideoSampleSeconds = 4.5;

std::string sizeText(int64_t width, int64_t height) {
    if (width < 1 || height < 1) return "-";
    return std::to_string(width) + "x" + std::to_string(height);
}

std::string localSizeText(const std::optional<DisplayPixelSize>& size) {
    return size ? sizeText(size->width, size->height) : "-";
}

// The remote desktop's size, falling back to the stream's per dimension.
std::string remoteSizeText(const VideoMetricsSnapshot& metrics) {
    int64_t width = metrics.desktopWidth < 1 ? metrics.streamWidth : metrics.desktopWidth;
    int64_t height = metrics.desktopHeight < 1 ? metrics.streamHeight : metrics.desktopHeight;
    return sizeText(width, height);
}

std::shared_ptr<Executor> orMainExecutor(std::shared_ptr<Executor> executor) {
    if (executor) return executor;
    mainExecutor();  // aborts with a message when none is installed
    return mainExecutorPtr();
}

}  // namespace

std::vector<std::string> diagnosticWarningTokens(const RuntimeSnapshot& s) {
    std::vector<std::string> tokens;
    if (s.permission == PermissionState::required) tokens.push_back("permission=required");
    if (s.permission == PermissionState::denied) tokens.push_back("permission=denied");
    if (s.device == DeviceState::ready && s.discoveryInventory.peers.empty()) {
        tokens.push_back("no-peer-on-ready-interface");
    }
    const NetworkSnapshot& net = s.network;
    switch (s.session) {
        case SessionState::connectedController:
            if (net.video != ChannelState::connected) tokens.push_back("controller-video-not-connected");
            if (net.input != ChannelState::connected && s.hid != HIDState::active) {
                tokens.push_back("controller-input-no-tcp-or-hid");
            }
            break;
        case SessionState::connectedControlled:
            if (net.video != ChannelState::connected && s.video != VideoState::sending) {
                tokens.push_back("controlled-video-not-sending");
            }
            break;
        case SessionState::reconnecting:
            tokens.push_back("session-reconnecting");
            break;
        case SessionState::error:
            tokens.push_back("session-error");
            break;
        default:
            break;
    }
    const std::pair<ChannelState, const char*> channels[] = {
        {net.control, "control-error"}, {net.video, "video-error"},         {net.input, "input-error"},
        {net.audio, "audio-error"},     {net.clipboard, "clipboard-error"},
    };
    for (const auto& [state, token] : channels) {
        if (state == ChannelState::error) tokens.push_back(token);
    }
    if (s.hid == HIDState::error) tokens.push_back("hid-error");
    if (s.transfer.state == TransferState::error) tokens.push_back("transfer-error");
    return tokens;
}

DiagnosticsController::DiagnosticsController(std::shared_ptr<RuntimeStore> runtimeStore,
                                             std::shared_ptr<Executor> executor,
                                             LocalDisplaySizeProvider localDisplaySize)
    : runtimeStore_(std::move(runtimeStore)),
      executor_(orMainExecutor(std::move(executor))),
      localDisplaySize_(std::move(localDisplaySize)),
      startDate_(executor_->clock().now()),
      startUptime_(executor_->clock().uptime()),
      lastVideoSampleUptime_(startUptime_) {}

DiagnosticsController::~DiagnosticsController() {
    if (timer_) timer_->cancel();
}

void DiagnosticsController::start() {
    if (timer_) return;
    const bool diagnosticMode = isDiagnosticModeEnabled();
    const int intervalSeconds = diagnosticMode ? 5 : 30;
    flushLogQueue();  // the path as the logging queue now sees it
    logInfo(logTag, "controller start interval=" + std::to_string(intervalSeconds) + "s mode=" +
                        (diagnosticMode ? "extended" : "standard") + " log=" + currentLogFilePath());
    writeReport("startup");

    std::weak_ptr<bool> alive = alive_;
    Executor* executor = executor_.get();  // alive while it runs this timer
    timer_ = executor_->postRepeating(intervalSeconds, [this, alive, executor] {
        executor->post([this, alive] {
            if (alive.lock()) writeReport("periodic");
        });
    });
}

void DiagnosticsController::stop() {
    if (timer_) {
        timer_->cancel();
        timer_.reset();
    }
    writeReport("stop");
    logInfo(logTag, "controller stop reports=" + std::to_string(reportCount_));
}

void DiagnosticsController::writeReport(const std::string& reason) {
    const RuntimeSnapshot s = runtimeStore_->snapshot();
    ++reportCount_;
    const double elapsed = executor_->clock().uptime() - startUptime_;
    const int64_t uptime = elapsed < 1 ? 0 : static_cast<int64_t>(elapsed);

    const std::vector<std::string> warnings = diagnosticWarningTokens(s);
    const std::string health = warnings.empty() ? "OK" : "WARN";
    const std::string warningText = warnings.empty() ? "-" : join(warnings, " | ");

    const std::optional<DisplayPixelSize> localSize =
        localDisplaySize_ ? localDisplaySize_() : std::optional<DisplayPixelSize>();
    const std::string sizes =
        " local_res=" + localSizeText(localSize) + " remote_res=" + remoteSizeText(s.videoMetrics) +
        " stream_res=" + sizeText(s.videoMetrics.streamWidth, s.videoMetrics.streamHeight);

    if (s.session != lastSession_ || s.generation != lastGeneration_) {
        logInfo(logTag, "session_transition old=" + rawString(lastSession_) + "/gen=" +
                            std::to_string(lastGeneration_.rawValue) + " new=" + rawString(s.session) +
                            "/gen=" + std::to_string(s.generation.rawValue) + " role=" + rawString(s.role));
        lastSession_ = s.session;
        lastGeneration_ = s.generation;
    }

    logVideoProgress(s, sizes);

    const NetworkSnapshot& net = s.network;
    logInfo(logTag,
            "health=" + health + " reason=" + reason + " uptime=" + std::to_string(uptime) +
                "s report=" + std::to_string(reportCount_) + " gen=" + std::to_string(s.generation.rawValue) +
                " session=" + rawString(s.session) + " role=" + rawString(s.role) +
                " peer=" + s.peer.ipAddress.value_or("-") + " net=ctl:" + rawString(net.control) +
                ",v:" + rawString(net.video) + ",i:" + rawString(net.input) + ",a:" + rawString(net.audio) +
                ",c:" + rawString(net.clipboard) + " video=" + rawString(s.video) +
                " input=" + rawString(s.input) + " audio=" + rawString(s.audio) +
                " clip=" + rawString(s.clipboard) + " transfer=" + rawString(s.transfer.state) +
                " hid=" + rawString(s.hid) + " vs=" + rawString(s.virtualScreen) +
                " perm=" + rawString(s.permission) + sizes + " warnings=" + std::to_string(warnings.size()));
    if (!warnings.empty()) logMessage("WARN", logTag, "warnings " + warningText);

    runtimeStore_->set(&RuntimeSnapshot::diagnostics,
                       DiagnosticsSnapshot{
                           .uptimeSeconds = uptime,
                           .reportCount = reportCount_,
                           .sessionGeneration = s.generation.rawValue,
                           .health = health,
                           .lastReportReason = reason,
                           .lastWarning = warningText,
                           .activeWarningCount = static_cast<int64_t>(warnings.size()),
                       });
}

void DiagnosticsController::logVideoProgress(const RuntimeSnapshot& s, const std::string& sizes) {
    const VideoMetricsSnapshot& m = s.videoMetrics;
    const bool sending = s.video == VideoState::sending || s.role == SessionRole::controlled;
    const uint64_t frames = sending ? m.sentFrames : m.presentedFrames;
    const double now = executor_->clock().uptime();
    const double elapsed = now - lastVideoSampleUptime_;
    if (elapsed < minimumVideoSampleSeconds) return;
    // Counters restart with a new pipeline; a lower reading is no progress.
    const uint64_t delta = frames < lastVideoFrames_ ? 0 : frames - lastVideoFrames_;
    if (isStreaming(s.session)) {
        logInfo(logTag, "video_progress frames_delta=" + std::to_string(delta) +
                            " elapsed=" + formatFixed(elapsed, 1) + "s rx=" + shortestDecimal(m.receiveFPS) +
                            " dec=" + shortestDecimal(m.decodeFPS) + " ren=" + shortestDecimal(m.renderFPS) +
                            " cap=" + shortestDecimal(m.captureFPS) + " enc=" + shortestDecimal(m.encodeFPS) +
                            " tx=" + shortestDecimal(m.sendFPS) + sizes);
    }
    lastVideoFrames_ = frames;
    lastVideoSampleUptime_ = now;
}

}  // namespace kavro
