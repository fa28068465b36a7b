// What the controlled side tells its controller after a control request:
// whether its desktop is locked, and a short health report of its side.
#include "base/Socket.h"
#include "runtime/Logger.h"
#include "session/SessionController.h"
#include "session/SessionControllerText.h"
#include "startup/ProcessRole.h"

namespace kavro {

using namespace session_text;

namespace {

// Attempt 2 after 250 ms, attempt 3 a further 750 ms later.
constexpr double desktopStateDelaysSeconds[] = {0.25, 0.75};

}  // namespace

void SessionController::announceDesktopState(const std::string& peerIPAddress, SessionGeneration generation,
                                             const std::string& reason) {
    auto store = runtimeStore_.lock();
    if (!store || store->snapshot().generation != generation ||
        store->snapshot().role != SessionRole::controlled || !isLinkAddress(peerIPAddress)) {
        return;
    }
    if (pendingDesktopStateTask_) pendingDesktopStateTask_->cancel();
    pendingDesktopStateTask_.reset();
    const bool locked = isLoginWindowProcessRole();
    const std::string processRole(processRoleName(currentProcessRole()));
    transmitDesktopState(peerIPAddress, locked, processRole, reason, 1, desktopStateAttempts);
    runDesktopStateSchedule(generation, peerIPAddress, locked, processRole, reason, 0);
}

void SessionController::runDesktopStateSchedule(SessionGeneration generation,
                                                const std::string& peerIPAddress, bool locked,
                                                const std::string& processRole, const std::string& reason,
                                                size_t step) {
    if (step >= std::size(desktopStateDelaysSeconds)) return;
    std::weak_ptr<SessionController> weak = weak_from_this();
    pendingDesktopStateTask_ = mainExecutor().postAfter(
        desktopStateDelaysSeconds[step],
        [weak, generation, peerIPAddress, locked, processRole, reason, step] {
            auto self = weak.lock();
            if (!self) return;
            auto store = self->runtimeStore_.lock();
            if (!store || store->snapshot().generation != generation ||
                store->snapshot().role != SessionRole::controlled ||
                self->activePeerIPAddress_ != peerIPAddress) {
                return;
            }
            self->transmitDesktopState(peerIPAddress, locked, processRole, reason, static_cast<int>(step) + 2,
                                       desktopStateAttempts);
            self->runDesktopStateSchedule(generation, peerIPAddress, locked, processRole, reason, step + 1);
        });
}

void SessionController::transmitDesktopState(const std::string& peerIPAddress, bool locked,
                                             const std::string& processRole, const std::string& reason,
                                             int attempt, int total) {
    const std::string described = "peer=" + peerIPAddress + " locked=" + flag(locked) +
                                  " process_role=" + processRole + " attempt=" + std::to_string(attempt) +
                                  "/" + std::to_string(total);
    logInfo("CONTROL][DESKTOP_STATE][TX", "begin " + described + " reason=" + reason);
    const DiscoveryControlMessage health = makeRemoteHealthMessage(locked, processRole);
    controlService_->send(
        DiscoveryControlMessage{DiscoveryControlMessage::DesktopState{localIdentity_, locked}}, peerIPAddress,
        true, [described](const std::variant<ControlService::SendResult, ControlSocketError>& result) {
            if (const auto* error = std::get_if<ControlSocketError>(&result)) {
                logMessage("WARN", "CONTROL][DESKTOP_STATE][TX",
                           "failed " + described + " error=" + error->localizedDescription());
            } else {
                const auto& sent = std::get<ControlService::SendResult>(result);
                logInfo("CONTROL][DESKTOP_STATE][TX", "complete " + described +
                                                          " transport=" + transportText(sent) +
                                                          " bytes=" + std::to_string(sent.bytes));
            }
        });
    const std::string target = "peer=" + peerIPAddress + " process_role=" + processRole;
    controlService_->send(
        health, peerIPAddress, true,
        [target](const std::variant<ControlService::SendResult, ControlSocketError>& result) {
            if (const auto* error = std::get_if<ControlSocketError>(&result)) {
                logMessage("WARN", "CONTROL][REMOTE_HEALTH][TX",
                           target + " error=" + error->localizedDescription());
            } else {
                const auto& sent = std::get<ControlService::SendResult>(result);
                logInfo("CONTROL][REMOTE_HEALTH][TX", target + " transport=" + transportText(sent) +
                                                          " bytes=" + std::to_string(sent.bytes));
            }
        });
}

DiscoveryControlMessage SessionController::makeRemoteHealthMessage(bool locked,
                                                                   const std::string& processRole) const {
    auto store = runtimeStore_.lock();
    const RuntimeSnapshot snapshot = store ? store->snapshot() : RuntimeSnapshot::initial();
    const std::optional<std::string>& local = snapshot.network.localIPAddress;
    const bool networkReady = local && isLinkAddress(*local);
    const std::string desktop = processRole == "loginwindow-helper" ? "loginwindow" : "aqua";
    const bool hasDesktopSize =
        snapshot.videoMetrics.desktopWidth > 0 && snapshot.videoMetrics.desktopHeight > 0;
    const bool captured = snapshot.videoMetrics.capturedFrames > 0;
    const ChannelState video = snapshot.network.video;

    DiscoveryControlMessage::RemoteHealth health;
    health.identity = localIdentity_;
    health.locked = locked;
    health.hardware =
        snapshot.device == DeviceState::ready || networkReady ? "ready" : rawString(snapshot.device);
    health.network = networkReady ? "ready" : "waiting";
    health.ip = orDash(local);
    health.desktop = desktop;
    health.display = hasDesktopSize ? "ready" : (desktop == "loginwindow" ? "missing" : "waiting");
    health.capture = captured ? "active" : (snapshot.video == VideoState::error ? "error" : "waiting");
    health.video = rawString(video);
    health.input = rawString(snapshot.network.input);
    if (!networkReady) {
        health.reason = "network-not-ready";
    } else if (desktop == "loginwindow" && !hasDesktopSize) {
        health.reason = "loginwindow-display-missing";
    } else if (video == ChannelState::connected && !captured) {
        health.reason = "capture-no-frame";
    } else if (video == ChannelState::connected) {
        health.reason = "ok";
    } else {
        health.reason = "video-transport-" + rawString(video);
    }
    return DiscoveryControlMessage{std::move(health)};
}

}  // namespace kavro
