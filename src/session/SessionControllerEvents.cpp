// The session controller's reactions to control messages, system events,
// link changes and lost peers.
#include <algorithm>

#include "base/Socket.h"
#include "base/Text.h"
#include "runtime/Logger.h"
#include "session/SessionController.h"
#include "session/SessionControllerText.h"

namespace kavro {

using namespace session_text;

namespace {

template <typename Case>
const Case* messageCase(const DiscoveryControlMessage& message) {
    return std::get_if<Case>(&message.payload);
}

}  // namespace

void SessionController::handleControlMessage(const IncomingControlEnvelope& envelope,
                                             const std::string& transport) {
    const std::string& source = envelope.sourceIPAddress;
    const DiscoveryControlMessage& message = envelope.message;
    if (!started_) {
        logMessage("WARN", "STARTUP][HANDOFF",
                   "ignored late control after session stop ip=" + source + " transport=" + transport +
                       " message=" + message.encodedText());
        return;
    }
    auto store = runtimeStore_.lock();
    if (!store) return;
    if (!isLinkAddress(source)) return;
    const RuntimeSnapshot& snapshot = store->snapshot();

    if (const auto* request = messageCase<DiscoveryControlMessage::ControlRequest>(message)) {
        controlTraceSerial_ += 1;
        const uint64_t traceSerial = controlTraceSerial_;
        const ControllerVideoRequest& video = request->videoRequest;
        logMessage("INFO", "CONTROL][TRACE][RX",
                   "serial=" + std::to_string(traceSerial) + " verb=CONTROL_REQUEST transport=" + transport +
                       " ip=" + source + " id=" + request->identity.id + " name=" + request->identity.name +
                       " peer_ver=" + request->identity.version + " request=" + std::to_string(video.width) +
                       "x" + std::to_string(video.height) + "@" + std::to_string(video.fps) +
                       " bitrate=" + std::to_string(video.bitrate) + " state=" + rawString(snapshot.session) +
                       " role=" + rawString(snapshot.role) + " generation=" + number(snapshot.generation) +
                       " pending_stop=" + flag(pendingPeerStopTask_.has_value()) + " " +
                       videoStatusText(snapshot.generation));
        if (pipelineCoordinator_) {
            pipelineCoordinator_->controlledVideo()->traceControlRequest(video, snapshot.generation,
                                                                         transport, traceSerial);
        }
        if (pendingPeerStopTask_ && isSessionPeer(request->identity.id, source)) {
            pendingPeerStopTask_->cancel();
            pendingPeerStopTask_.reset();
            logMessage("INFO", "CONTROL][STOP",
                       "cancelled by CONTROL_REQUEST ip=" + source + " id=" + request->identity.id +
                           " action=keep-session");
        }
        handlePeerControlRequest(request->identity, video, source, transport, traceSerial);
        return;
    }
    if (const auto* stop = messageCase<DiscoveryControlMessage::ControlStop>(message)) {
        controlTraceSerial_ += 1;
        const uint64_t traceSerial = controlTraceSerial_;
        logMessage("INFO", "CONTROL][TRACE][RX",
                   "serial=" + std::to_string(traceSerial) + " verb=CONTROL_STOP transport=" + transport +
                       " ip=" + source + " id=" + stop->identity.id +
                       " state=" + rawString(snapshot.session) + " role=" + rawString(snapshot.role) +
                       " generation=" + number(snapshot.generation) + " " +
                       videoStatusText(snapshot.generation));
        if (isSessionPeer(stop->identity.id, source)) {
            if (pipelineCoordinator_) {
                pipelineCoordinator_->controlledVideo()->traceControlStop(snapshot.generation, transport,
                                                                          traceSerial);
            }
            schedulePeerControlStop(stop->identity, source, transport, traceSerial);
        } else {
            logInfo("CONTROL", "ignored CONTROL_STOP from inactive peer ip=" + source);
        }
        return;
    }
    if (messageCase<DiscoveryControlMessage::Ping>(message)) {
        logInfo("CONTROL", "ping received ip=" + source + " transport=" + transport);
        return;
    }
    if (const auto* desktop = messageCase<DiscoveryControlMessage::DesktopState>(message)) {
        handleDesktopState(*desktop, source);
        return;
    }
    if (const auto* visibility = messageCase<DiscoveryControlMessage::VideoVisibility>(message)) {
        handleVideoVisibility(*visibility, source);
        return;
    }
    if (const auto* quality = messageCase<DiscoveryControlMessage::VideoQuality>(message)) {
        handleVideoQuality(*quality, source);
        return;
    }
    // Discover and remote-health messages mean nothing to the session.
}

void SessionController::handleDesktopState(const DiscoveryControlMessage::DesktopState& message,
                                           const std::string& source) {
    auto store = runtimeStore_.lock();
    if (!store) return;
    if (!isSessionPeer(message.identity.id, source) || store->snapshot().role != SessionRole::controller)
        return;
    store->set(&RuntimeSnapshot::remoteDesktopLocked, message.locked);
    // The input channel picks its route by this flag once it exists.
    store->apply(
        RuntimeUpdate::message(message.locked ? "Remote desktop is locked." : "Remote desktop is unlocked."));
    logInfo("CONTROL", "desktop state peer=" + source + " locked=" + flag(message.locked));
}

void SessionController::handleVideoVisibility(const DiscoveryControlMessage::VideoVisibility& message,
                                              const std::string& source) {
    auto store = runtimeStore_.lock();
    if (!store) return;
    controlTraceSerial_ += 1;
    const uint64_t traceSerial = controlTraceSerial_;
    if (isSessionPeer(message.identity.id, source) && store->snapshot().role == SessionRole::controlled) {
        const SessionGeneration generation = store->snapshot().generation;
        if (pipelineCoordinator_) {
            const auto& video = pipelineCoordinator_->controlledVideo();
            video->traceVisibility(message.hidden, message.viewSequence, generation, traceSerial);
            video->applyControllerVisibility(message.hidden, message.viewSequence, generation);
        }
        logInfo("VIDEO][VISIBILITY][RX", "peer=" + source + " hidden=" + flag(message.hidden) +
                                             " view_seq=" + std::to_string(message.viewSequence) +
                                             " video_policy=CONTINUOUS_WHILE_CONNECTED requested_hidden=" +
                                             flag(message.hidden) + " audio_policy=REALTIME_UNCHANGED");
        return;
    }
    logInfo("VIDEO][VISIBILITY][RX", "ignored inactive peer ip=" + source +
                                         " hidden=" + flag(message.hidden) +
                                         " view_seq=" + std::to_string(message.viewSequence));
}

void SessionController::handleVideoQuality(const DiscoveryControlMessage::VideoQuality& message,
                                           const std::string& source) {
    auto store = runtimeStore_.lock();
    if (!store) return;
    if (!isSessionPeer(message.identity.id, source) || store->snapshot().role != SessionRole::controlled ||
        message.sequence == 0) {
        logMessage("WARN", "VIDEO][QUALITY][RX_IGNORED",
                   "ip=" + source + " quality_seq=" + std::to_string(message.sequence));
        return;
    }
    if (message.sequence < remoteControllerVideoRequest_.qualitySequence) {
        logInfo("VIDEO][QUALITY][RX_STALE",
                "quality_seq=" + std::to_string(message.sequence) +
                    " current=" + std::to_string(remoteControllerVideoRequest_.qualitySequence));
        return;
    }
    const VideoQualityMode oldQuality = remoteControllerVideoRequest_.videoQuality;
    remoteControllerVideoRequest_.videoQuality = message.quality;
    remoteControllerVideoRequest_.qualitySequence = message.sequence;
    remoteControllerVideoRequest_.controllerSupportsMF444 = message.identity.supportsMF444;
    if (oldQuality == message.quality) return;
    const auto& localIPAddress = store->snapshot().network.localIPAddress;
    if (!localIPAddress) return;
    if (pipelineCoordinator_) {
        pipelineCoordinator_->restartControlledVideo(source, *localIPAddress, remoteControllerVideoRequest_,
                                                     store->snapshot().generation,
                                                     "controller quality selection changed");
    }
    logInfo("VIDEO][QUALITY][RX_APPLY",
            "old=" + qualityNumber(oldQuality) + " new=" + qualityNumber(message.quality) +
                " quality_seq=" + std::to_string(message.sequence) + " action=rebuild-video-only");
}

void SessionController::handleSystemWillSuspend(const std::string& reason, bool notifyPeer) {
    auto store = runtimeStore_.lock();
    if (!store) return;
    const RuntimeSnapshot& snapshot = store->snapshot();
    logMessage("WARN", "LIFECYCLE",
               "session suspend request reason=" + reason + " notify_peer=" + flag(notifyPeer) +
                   " state=" + rawString(snapshot.session) + " role=" + rawString(snapshot.role) +
                   " generation=" + number(snapshot.generation));
    if (isActiveSessionState(snapshot.session)) {
        disconnect(reason, notifyPeer, "handleSystemWillSuspend(reason:notifyPeer:)");
    } else if (pipelineCoordinator_) {
        pipelineCoordinator_->stopAll(reason);
    }
}

void SessionController::handleSystemDisplayUnavailable(const std::string& reason) {
    auto store = runtimeStore_.lock();
    if (!store) return;
    const RuntimeSnapshot& snapshot = store->snapshot();
    logMessage("WARN", "LIFECYCLE",
               "display unavailable reason=" + reason + " state=" + rawString(snapshot.session) +
                   " role=" + rawString(snapshot.role) + " generation=" + number(snapshot.generation));
    if (isActiveSessionState(snapshot.session)) {
        disconnect(reason, true, "handleSystemDisplayUnavailable(reason:)");
    }
}

void SessionController::handleSystemResume(const std::string& reason) {
    auto store = runtimeStore_.lock();
    if (!store) return;
    const RuntimeSnapshot& snapshot = store->snapshot();
    logInfo("LIFECYCLE", "session resume reason=" + reason + " state=" + rawString(snapshot.session) +
                             " role=" + rawString(snapshot.role) +
                             " generation=" + number(snapshot.generation));
    if (snapshot.session == SessionState::idle || snapshot.session == SessionState::error) {
        store->apply(RuntimeUpdate::session(SessionState::discovering, SessionRole::none));
    }
    store->apply(RuntimeUpdate::message("System resumed. Waiting for Kavro peer."));
}

void SessionController::handleDisplayConfigurationChanged(const std::string& reason,
                                                          const std::string& oldTopology,
                                                          const std::string& newTopology) {
    auto store = runtimeStore_.lock();
    if (!store) return;
    const RuntimeSnapshot snapshot = store->snapshot();
    logMessage("WARN", "LIFECYCLE][DISPLAY",
               "session action reason=" + reason + " old=" + oldTopology + " new=" + newTopology +
                   " state=" + rawString(snapshot.session) + " role=" + rawString(snapshot.role) +
                   " generation=" + number(snapshot.generation));
    if (!isActiveSessionState(snapshot.session)) return;
    if (snapshot.role == SessionRole::controller) {
        store->apply(RuntimeUpdate::message("本地显示器已变化，远程连接保持。"));
        logMessage("INFO", "LIFECYCLE][DISPLAY", "action=keep-controller-session reason=local display only");
        return;
    }
    if (snapshot.role != SessionRole::controlled) return;
    const std::optional<std::string> peer =
        activePeerIPAddress_ ? activePeerIPAddress_ : snapshot.peer.ipAddress;
    const std::optional<std::string> local = snapshot.network.localIPAddress;
    if (!peer || !local) {
        disconnect("confirmed display configuration changed without active network", true,
                   "handleDisplayConfigurationChanged(reason:oldTopology:newTopology:)");
        return;
    }
    applyNetworkChange([](NetworkSnapshot& network) { network.video = ChannelState::connecting; });
    store->set(&RuntimeSnapshot::video, VideoState::waiting);
    store->apply(RuntimeUpdate::message("本地显示器已变化，正在仅重建视频通道…"));
    if (pipelineCoordinator_) {
        pipelineCoordinator_->restartControlledVideo(*peer, *local, remoteControllerVideoRequest_,
                                                     store->snapshot().generation,
                                                     "confirmed display topology change");
    }
    logMessage(
        "INFO", "LIFECYCLE][DISPLAY",
        "action=restart-video-only peer=" + *peer + " generation=" + number(store->snapshot().generation));
}

void SessionController::updateLocalInterface(const std::optional<LocalNetworkInterfaceSnapshot>& interface) {
    if (!started_) {
        if (!interface) logInfo("SESSION", "local interface clear ignored during controller stop");
        return;
    }
    controlService_->updateLocalInterface(interface);
    if (interface) return;
    auto store = runtimeStore_.lock();
    if (!store || !isActiveSessionState(store->snapshot().session)) return;
    logMessage("WARN", "SESSION", "active Kavro interface disappeared; stopping session");
    disconnect("Kavro network interface removed", false, "updateLocalInterface(_:)");
}

void SessionController::handlePeerLost(const DiscoveredPeerSnapshot& peer) {
    auto store = runtimeStore_.lock();
    if (!store) return;
    const RuntimeSnapshot& snapshot = store->snapshot();
    if (!isActiveSessionState(snapshot.session) || !isSessionPeer(peer.id, peer.ipAddress)) return;
    const NetworkSnapshot& network = snapshot.network;
    int active = 0;
    for (ChannelState state :
         {network.control, network.video, network.input, network.audio, network.clipboard}) {
        if (state == ChannelState::connected || state == ChannelState::connecting) active += 1;
    }
    if (active > 0) {
        logMessage("INFO", "SESSION][PEER_LOST",
                   "udp discovery timeout ignored id=" + peer.id + " ip=" + peer.ipAddress +
                       " state=" + rawString(snapshot.session) + " role=" + rawString(snapshot.role) +
                       " active_channels=" + std::to_string(active) + " action=keep-session");
        // The controlled side's control channel counts as connected for the whole session, so a
        // controller that vanished without a stop would hold it for ever: watch its video instead.
        if (snapshot.role == SessionRole::controlled) {
            watchLostController(peer, snapshot.generation, ++lostControllerWatchSerial_, std::nullopt);
        }
        return;
    }
    logMessage("WARN", "SESSION][PEER_LOST",
               "udp discovery timeout with no active channels id=" + peer.id + " ip=" + peer.ipAddress +
                   " action=disconnect");
    disconnect("peer offline", false, "handlePeerLost(_:)");
}

void SessionController::watchLostController(const DiscoveredPeerSnapshot& peer, SessionGeneration generation,
                                            uint64_t serial, std::optional<double> videoDownSinceUptime) {
    auto store = runtimeStore_.lock();
    if (!store || serial != lostControllerWatchSerial_) return;
    const RuntimeSnapshot& snapshot = store->snapshot();
    if (snapshot.generation != generation || snapshot.role != SessionRole::controlled ||
        !isActiveSessionState(snapshot.session) || !isSessionPeer(peer.id, peer.ipAddress)) {
        return;
    }
    const auto& listed = snapshot.discoveryInventory.peers;
    if (std::any_of(listed.begin(), listed.end(),
                    [&](const DiscoveredPeerSnapshot& p) { return p.ipAddress == peer.ipAddress; })) {
        logInfo("SESSION][PEER_LOST",
                "peer listed again id=" + peer.id + " ip=" + peer.ipAddress + " action=keep-session");
        return;
    }
    const double now = uptime();
    if (snapshot.network.video == ChannelState::connected) {
        videoDownSinceUptime.reset();
    } else if (!videoDownSinceUptime) {
        videoDownSinceUptime = now;
    }
    if (videoDownSinceUptime && now - *videoDownSinceUptime >= lostPeerVideoDownSeconds) {
        logMessage("WARN", "SESSION][PEER_LOST",
                   "udp discovery timeout and video down id=" + peer.id + " ip=" + peer.ipAddress +
                       " video=" + rawString(snapshot.network.video) +
                       " down_s=" + formatFixed(now - *videoDownSinceUptime, 1) + " action=disconnect");
        disconnect("peer offline", false, "handlePeerLost(_:)");
        return;
    }
    std::weak_ptr<SessionController> weak = weak_from_this();
    mainExecutor().postAfter(lostPeerCheckSeconds, [weak, peer, generation, serial, videoDownSinceUptime] {
        if (auto self = weak.lock())
            self->watchLostController(peer, generation, serial, videoDownSinceUptime);
    });
}

}  // namespace kavro
