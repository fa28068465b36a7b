// The diagnostic side of the controlled video controller: its one-line status
// text, time-limited trace bursts, traces of the control messages, and the
// check whether a repeated control request may restart the pipeline.
#include <algorithm>
#include <cstdio>

#include "base/Text.h"
#include "platform/Displays.h"
#include "runtime/Logger.h"
#include "video_send/ControlledVideoSessionController.h"

namespace kavro {

namespace {

std::string flag(bool value) {
    return value ? "1" : "0";
}

std::string channelText(ChannelState state) {
    switch (state) {
        case ChannelState::connecting:
            return "connecting";
        case ChannelState::connected:
            return "connected";
        case ChannelState::error:
            return "error";
        default:
            return "disconnected";
    }
}

}  // namespace

std::string ControlledVideoSessionController::diagnosticSummary(SessionGeneration generation) {
    const double uptime = now();
    auto age = [uptime](double since) -> std::string {
        if (since == 0) return "-1";
        return std::to_string(static_cast<int64_t>(std::max(uptime - since, 0.0) * 1000));
    };
    auto store = runtimeStore_.lock();
    std::string session = "-", role = "-", channel = "-", counters = "frames=-/-/- fps=-/-/- mbps=-";
    if (store) {
        const auto& snapshot = store->snapshot();
        session = std::string(rawValue(snapshot.session));
        role = snapshot.role == SessionRole::controller   ? "CONTROLLER"
               : snapshot.role == SessionRole::controlled ? "CONTROLLED"
                                                          : "NONE";
        channel = channelText(snapshot.network.video);
        const auto& m = snapshot.videoMetrics;
        char text[256];
        std::snprintf(text, sizeof text, "frames=%llu/%llu/%llu fps=%.1f/%.1f/%.1f mbps=%.2f",
                      static_cast<unsigned long long>(m.capturedFrames),
                      static_cast<unsigned long long>(m.encodedFrames),
                      static_cast<unsigned long long>(m.sentFrames), m.captureFPS, m.encodeFPS, m.sendFPS,
                      m.transmitMbps);
        counters = text;
    }
    return "generation=" + std::to_string(generation.rawValue) +
           " active_generation=" + (activeGeneration_ ? std::to_string(activeGeneration_->rawValue) : "-") +
           " epoch=" + std::to_string(pipelineEpoch_) + " trace_reason=" + diagnosticTraceReason_ +
           " session=" + session + " role=" + role + " video_channel=" + channel +
           " peer=" + peerIPAddress_.value_or("-") + " local=" + localIPAddress_.value_or("-") +
           " port=" + std::to_string(activeVideoPort_) + " request=" + std::to_string(request_.width) + "x" +
           std::to_string(request_.height) + "@" + std::to_string(effectiveFPS_) +
           " bitrate=" + std::to_string(effectiveBitrate_) + " age_ms=" + age(pipelineStartUptime_) +
           " first_frame_age_ms=" + age(lastFirstFrameUptime_) + " flags=sender:" + flag(senderConnected_) +
           ",capture:" + flag(captureStarted_) + ",encoder:" + flag(encoderStarted_) +
           ",first:" + flag(firstFrameSent_) + ",suspended:" + flag(pipelineSuspended_) +
           ",hdr:" + flag(hdrGuardInProgress_) + " reconnect_attempt=" + std::to_string(reconnectAttempt_) +
           " last_events=sender:" + lastSenderEvent_ + ",capture:" + lastCaptureEvent_ +
           ",encoder:" + lastEncoderEvent_ + " " + counters + " sender_socket={" +
           sender_->diagnosticSummary() + "}";
}

void ControlledVideoSessionController::armDiagnosticTrace(const std::string& reason, double durationSeconds) {
    diagnosticTraceReason_ = reason;
    diagnosticTraceDeadlineUptime_ =
        std::max(diagnosticTraceDeadlineUptime_, now() + std::max(durationSeconds, 1.0));
    if (!diagnosticTraceTimer_) {
        std::weak_ptr<ControlledVideoSessionController> weak = weak_from_this();
        diagnosticTraceTimer_ = mainExecutor().postRepeating(0.5, [weak] {
            mainExecutor().post([weak] {
                if (auto self = weak.lock()) self->diagnosticTraceTick();
            });
        });
    }
    if (activeGeneration_) {
        logInfo("VIDEO][TRACE", "event=armed duration_s=" + formatFixed(durationSeconds, 1) + " " +
                                    diagnosticSummary(*activeGeneration_));
    }
}

void ControlledVideoSessionController::diagnosticTraceTick() {
    if (!diagnosticTraceTimer_) return;
    if (!activeGeneration_) {
        cancelTask(diagnosticTraceTimer_);
        return;
    }
    const double uptime = now();
    if (uptime <= diagnosticTraceDeadlineUptime_) {
        ++diagnosticTraceSequence_;
        const auto remaining =
            static_cast<int64_t>(std::max(diagnosticTraceDeadlineUptime_ - uptime, 0.0) * 1000);
        logInfo("VIDEO][TRACE", "event=tick seq=" + std::to_string(diagnosticTraceSequence_) +
                                    " remaining_ms=" + std::to_string(remaining) + " " +
                                    diagnosticSummary(*activeGeneration_));
        return;
    }
    logInfo("VIDEO][TRACE", "event=burst-complete " + diagnosticSummary(*activeGeneration_));
    cancelTask(diagnosticTraceTimer_);
    diagnosticTraceDeadlineUptime_ = 0;
}

void ControlledVideoSessionController::traceControlRequest(const ControllerVideoRequest& request,
                                                           SessionGeneration generation,
                                                           const std::string& transport, uint64_t serial) {
    const auto prefix = "serial=" + std::to_string(serial) + " kind=CONTROL_REQUEST transport=" + transport;
    if (!isCurrentGeneration(generation)) {
        logInfo("VIDEO][TRACE][CONTROL",
                prefix + " generation=" + std::to_string(generation.rawValue) +
                    " action=not-current active_generation=" +
                    (activeGeneration_ ? std::to_string(activeGeneration_->rawValue) : "-"));
        return;
    }
    armDiagnosticTrace("control-request-" + std::to_string(serial), 18);
    logMessage("INFO", "VIDEO][TRACE][CONTROL",
               prefix + " request=" + std::to_string(request.width) + "x" + std::to_string(request.height) +
                   "@" + std::to_string(request.fps) + " bitrate=" + std::to_string(request.bitrate) + " " +
                   diagnosticSummary(generation));
}

void ControlledVideoSessionController::traceControlStop(SessionGeneration generation,
                                                        const std::string& transport, uint64_t serial) {
    if (!isCurrentGeneration(generation)) return;
    armDiagnosticTrace("control-stop-" + std::to_string(serial), 12);
    logMessage("WARN", "VIDEO][TRACE][CONTROL",
               "serial=" + std::to_string(serial) + " kind=CONTROL_STOP transport=" + transport + " " +
                   diagnosticSummary(generation));
}

void ControlledVideoSessionController::traceVisibility(bool hidden, uint64_t viewSequence,
                                                       SessionGeneration generation, uint64_t serial) {
    if (!isCurrentGeneration(generation) || !diagnosticTraceTimer_) return;
    logInfo("VIDEO][TRACE][CONTROL",
            "serial=" + std::to_string(serial) + " kind=VIDEO_VISIBILITY hidden=" + flag(hidden) +
                " view_seq=" + std::to_string(viewSequence) + " " + diagnosticSummary(generation));
}

bool ControlledVideoSessionController::acceptsRestartRequest(SessionGeneration generation) {
    if (!isCurrentGeneration(generation)) return false;
    if (hdrGuardInProgress_) return false;
    if (isLoginWindowRole() && !firstFrameSent_ && platform::mainDisplayID() == 0) return false;
    if (pipelineSuspended_)
        return !(protectAutomaticRecoveryFromDuplicateRequest_ && reconnectTask_.has_value());
    if (reconnectAttempt_ > 0) return true;
    const double t = now() - pipelineStartUptime_;
    if (!senderConnected_) return t >= 0.15;
    if (firstFrameSent_) return t >= 1.25;
    if (t >= 5) return true;
    if (t < 3) return false;
    return !(captureStarted_ && encoderStarted_);
}

}  // namespace kavro
