#include "session/DesktopStateAnnouncer.h"

#include "base/Socket.h"
#include "runtime/Logger.h"
#include "session/SessionControllerText.h"
#include "startup/ProcessRole.h"

namespace kavro {

using namespace session_text;

namespace {

// Attempt 2 after 250 ms, attempt 3 a further 750 ms later.
constexpr double desktopStateDelaysSeconds[] = {0.25, 0.75};

}  // namespace

void DesktopStateAnnouncer::cancel() {
    if (pendingTask_) pendingTask_->cancel();
    pendingTask_.reset();
}

void DesktopStateAnnouncer::announce(const std::string& peerIPAddress, SessionGeneration generation,
                                     const std::string& reason) {
    auto store = context_.runtimeStore.lock();
    if (!store || store->snapshot().generation != generation ||
        store->snapshot().role != SessionRole::controlled || !isLinkAddress(peerIPAddress)) {
        return;
    }
    cancel();
    const bool locked = isLoginWindowProcessRole();
    const std::string processRole(processRoleName(currentProcessRole()));
    transmit(peerIPAddress, locked, processRole, reason, 1);
    runSchedule(generation, peerIPAddress, locked, processRole, reason, 0);
}

void DesktopStateAnnouncer::runSchedule(SessionGeneration generation, const std::string& peerIPAddress,
                                        bool locked, const std::string& processRole,
                                        const std::string& reason, size_t step) {
    if (step >= std::size(desktopStateDelaysSeconds)) return;
    std::weak_ptr<DesktopStateAnnouncer> weak = weak_from_this();
    pendingTask_ = mainExecutor().postAfter(
        desktopStateDelaysSeconds[step],
        [weak, generation, peerIPAddress, locked, processRole, reason, step] {
            auto self = weak.lock();
            if (!self) return;
            auto store = self->context_.runtimeStore.lock();
            if (!store || store->snapshot().generation != generation ||
                store->snapshot().role != SessionRole::controlled ||
                self->context_.sessionPeer() != peerIPAddress) {
                return;
            }
            self->transmit(peerIPAddress, locked, processRole, reason, static_cast<int>(step) + 2);
            self->runSchedule(generation, peerIPAddress, locked, processRole, reason, step + 1);
        });
}

void DesktopStateAnnouncer::transmit(const std::string& peerIPAddress, bool locked,
                                     const std::string& processRole, const std::string& reason, int attempt) {
    const int total = attempts;
    const std::string described = "peer=" + peerIPAddress + " locked=" + flagText(locked) +
                                  " process_role=" + processRole + " attempt=" + std::to_string(attempt) +
                                  "/" + std::to_string(total);
    logInfo("CONTROL][DESKTOP_STATE][TX", "begin " + described + " reason=" + reason);
    const DiscoveryControlMessage health = makeRemoteHealthMessage(locked, processRole);
    context_.channel->send(
        DiscoveryControlMessage{DiscoveryControlMessage::DesktopState{context_.localIdentity, locked}},
        peerIPAddress, true,
        [described](const std::variant<ControlService::SendResult, ControlSocketError>& result) {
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
    context_.channel->send(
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

DiscoveryControlMessage DesktopStateAnnouncer::makeRemoteHealthMessage(bool locked,
                                                                       const std::string& processRole) const {
    auto store = context_.runtimeStore.lock();
    const RuntimeSnapshot snapshot = store ? store->snapshot() : RuntimeSnapshot::initial();
    const std::optional<std::string>& local = snapshot.network.localIPAddress;
    const bool networkReady = local && isLinkAddress(*local);
    const std::string desktop = processRole == "loginwindow-helper" ? "loginwindow" : "aqua";
    const bool hasDesktopSize =
        snapshot.videoMetrics.desktopWidth > 0 && snapshot.videoMetrics.desktopHeight > 0;
    const bool captured = snapshot.videoMetrics.capturedFrames > 0;
    const ChannelState video = snapshot.network.video;

    DiscoveryControlMessage::RemoteHealth health;
    health.identity = context_.localIdentity;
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
