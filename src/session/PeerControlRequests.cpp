// A peer's control request (this machine becomes the controlled side, keeps
// or resynchronises its session, or settles a simultaneous request) and its
// control stop with the grace period.
#include <arpa/inet.h>

#include "base/Socket.h"
#include "base/Text.h"
#include "runtime/Logger.h"
#include "session/SessionController.h"
#include "session/SessionControllerText.h"

namespace kavro {

using namespace session_text;

namespace {

bool isControllerSessionState(SessionState state) {
    return state == SessionState::connectingController || state == SessionState::waitingFirstVideo ||
           state == SessionState::connectedController || state == SessionState::reconnecting;
}

}  // namespace

void SessionController::handlePeerControlRequest(const PeerIdentity& identity,
                                                 const ControllerVideoRequest& videoRequest,
                                                 const std::string& sourceIPAddress,
                                                 const std::string& transport, uint64_t traceSerial) {
    auto store = runtimeStore_.lock();
    if (!store || identity.id.empty()) return;
    const RuntimeSnapshot& snapshot = store->snapshot();
    if (identity.id == localIdentity_.id) {
        if (snapshot.network.localIPAddress == sourceIPAddress) return;  // our own message came back
        logMessage("WARN", "SESSION",
                   "remote identity collision accepted ip=" + sourceIPAddress + " id=" + identity.id);
    }
    if (snapshot.session == SessionState::disconnecting) {
        logInfo("SESSION", "ignored CONTROL_REQUEST while disconnecting ip=" + sourceIPAddress);
        return;
    }
    const bool activePeer = isSessionPeer(identity.id, sourceIPAddress);
    if (snapshot.role == SessionRole::controlled && activePeer &&
        (snapshot.session == SessionState::connectedControlled ||
         snapshot.session == SessionState::connectingControlled)) {
        handleDuplicateControlRequest(videoRequest, sourceIPAddress, traceSerial);
        return;
    }
    if (snapshot.role == SessionRole::controller && isControllerSessionState(snapshot.session)) {
        if (!activePeer) {
            logMessage("WARN", "SESSION",
                       "ignored competing CONTROL_REQUEST from different peer ip=" + sourceIPAddress);
            return;
        }
        if (localRemainsController(identity, sourceIPAddress)) return;
    } else if (snapshot.role != SessionRole::none && !activePeer) {
        logMessage("WARN", "SESSION",
                   "ignored CONTROL_REQUEST while another peer is active ip=" + sourceIPAddress);
        return;
    }
    acceptPeerControlRequest(identity, videoRequest, sourceIPAddress, transport, traceSerial);
}

bool SessionController::localRemainsController(const PeerIdentity& identity,
                                               const std::string& sourceIPAddress) {
    const std::string local = toLowerASCII(localIdentity_.id);
    const std::string remote = toLowerASCII(identity.id);
    bool remain = local < remote;
    if (local == remote) {
        // Both sides would keep the controller role for ever; the addresses
        // differ on a link, and both sides compare the same pair.
        auto store = runtimeStore_.lock();
        const std::optional<std::string> localIPAddress =
            store ? store->snapshot().network.localIPAddress : std::nullopt;
        const auto localAddress = localIPAddress ? parseIPv4(*localIPAddress) : std::nullopt;
        const auto remoteAddress = parseIPv4(sourceIPAddress);
        remain =
            !localAddress || !remoteAddress || ntohl(localAddress->s_addr) <= ntohl(remoteAddress->s_addr);
        logMessage("WARN", "SESSION",
                   "simultaneous request tie on equal peer ids resolved by address local_ip=" +
                       orDash(localIPAddress) + " remote_ip=" + sourceIPAddress +
                       " action=" + (remain ? "remain-controller" : "yield"));
    }
    logInfo("SESSION", std::string("simultaneous request resolved: ") +
                           (remain ? "local remains controller" : "yielding to remote controller") +
                           " local_id=" + localIdentity_.id + " remote_id=" + identity.id);
    return remain;
}

void SessionController::acceptPeerControlRequest(const PeerIdentity& identity,
                                                 const ControllerVideoRequest& videoRequest,
                                                 const std::string& sourceIPAddress,
                                                 const std::string& transport, uint64_t traceSerial) {
    auto store = runtimeStore_.lock();
    if (!store) return;
    reconnectScheduler_.cancel();
    requestInProgress_ = false;
    if (pipelineCoordinator_) pipelineCoordinator_->stopAll("switch to controlled role");
    const SessionGeneration generation(store->snapshot().generation.rawValue + 1);
    store->set(&RuntimeSnapshot::generation, generation);
    beginSession(SessionRole::controlled, generation, sourceIPAddress);
    setActivePeer(identity.id, sourceIPAddress);
    controlService_->setActiveVisibilityPeer(std::nullopt);
    remoteControllerVideoRequest_ = videoRequest;

    store->apply(
        RuntimeUpdate::peer(PeerSnapshot{identity.id, identity.name.empty() ? sourceIPAddress : identity.name,
                                         sourceIPAddress, identity.version}));
    applyNetworkChange([](NetworkSnapshot& network) { network.control = ChannelState::connected; });
    applyNetworkChange([](NetworkSnapshot& network) { network.video = ChannelState::connecting; });
    store->apply(RuntimeUpdate::session(SessionState::connectingControlled, SessionRole::controlled));
    store->set(&RuntimeSnapshot::video, VideoState::waiting);
    store->apply(
        RuntimeUpdate::message("Remote control request accepted. Waiting for Mac video first frame."));
    announceDesktopState(sourceIPAddress, generation, "control-request-accepted");

    const std::optional<std::string> localIPAddress = store->snapshot().network.localIPAddress;
    if (localIPAddress) {
        if (pipelineCoordinator_) {
            pipelineCoordinator_->startControlledChannels(sourceIPAddress, *localIPAddress, videoPort,
                                                          inputPort, audioPort, clipboardPort, videoRequest,
                                                          generation);
            pipelineCoordinator_->controlledVideo()->traceControlRequest(videoRequest, generation, transport,
                                                                         traceSerial);
        }
        logMessage("INFO", "CONTROL][TRACE][DECISION",
                   "serial=" + std::to_string(traceSerial) +
                       " duplicate=0 action=start-controlled generation=" + number(generation) + " video={" +
                       (pipelineCoordinator_ ? videoStatusText(generation) : std::string("unavailable")) +
                       "}");
        controlService_->setActiveVisibilityPeer(sourceIPAddress);
    } else {
        controlService_->setActiveVisibilityPeer(std::nullopt);
        applyNetworkChange([](NetworkSnapshot& network) { network.video = ChannelState::error; });
        store->set(&RuntimeSnapshot::video, VideoState::error);
        store->apply(RuntimeUpdate::message("Cannot start Mac video: Kavro 10.* interface is unavailable."));
    }
    logInfo("SESSION", "control request accepted generation=" + number(generation) +
                           " role=controlled peer=" + sourceIPAddress + " transport=" + transport +
                           " req=" + std::to_string(videoRequest.width) + "x" +
                           std::to_string(videoRequest.height) + " fps=" + std::to_string(videoRequest.fps) +
                           " bitrate=" + std::to_string(videoRequest.bitrate));
    if (!localIPAddress) {
        // Without a link address no channel can ever start: end the session
        // rather than leave both sides waiting for a first frame.
        disconnect("Kavro 10.* network interface is unavailable", true,
                   "handlePeerControlRequest(identity:videoRequest:sourceIPAddress:transport:traceSerial:)");
    }
}

void SessionController::handleDuplicateControlRequest(const ControllerVideoRequest& videoRequest,
                                                      const std::string& sourceIPAddress,
                                                      uint64_t traceSerial) {
    auto store = runtimeStore_.lock();
    if (!store) return;
    const SessionGeneration generation = store->snapshot().generation;
    const std::optional<std::string> localIPAddress = store->snapshot().network.localIPAddress;

    const VideoQualityMode storedQuality = remoteControllerVideoRequest_.videoQuality;
    remoteControllerVideoRequest_.width = videoRequest.width;
    remoteControllerVideoRequest_.height = videoRequest.height;
    remoteControllerVideoRequest_.fps = videoRequest.fps;
    remoteControllerVideoRequest_.bitrate = videoRequest.bitrate;
    if (videoRequest.qualitySequence < remoteControllerVideoRequest_.qualitySequence) {
        logInfo("VIDEO][QUALITY][RX_STALE",
                "source=CONTROL_REQUEST requested_seq=" + std::to_string(videoRequest.qualitySequence) +
                    " current_seq=" + std::to_string(remoteControllerVideoRequest_.qualitySequence) +
                    " action=preserve-current");
    } else {
        remoteControllerVideoRequest_.videoQuality = videoRequest.videoQuality;
        remoteControllerVideoRequest_.qualitySequence = videoRequest.qualitySequence;
        remoteControllerVideoRequest_.controllerSupportsMF444 = videoRequest.controllerSupportsMF444;
    }
    const bool qualityChanged = remoteControllerVideoRequest_.videoQuality != storedQuality;
    const ControlledRestartNeeds needs = pipelineCoordinator_
                                             ? pipelineCoordinator_->controlledRestartNeeds(generation)
                                             : ControlledRestartNeeds{};
    logMessage("INFO", "CONTROL][TRACE][DECISION",
               "serial=" + std::to_string(traceSerial) + " duplicate=1 peer=" + sourceIPAddress +
                   " generation=" + number(generation) + " restart_needs=video:" + flag(needs.video) +
                   ",input:" + flag(needs.input) + ",audio:" + flag(needs.audio) +
                   ",clipboard:" + flag(needs.clipboard) + " local_ip=" + orDash(localIPAddress) +
                   " before={" + videoStatusText(generation) + "}");
    const bool restartVideo = needs.video || qualityChanged;
    if (localIPAddress && restartVideo) {
        if (pipelineCoordinator_) {
            pipelineCoordinator_->restartControlledVideo(
                sourceIPAddress, *localIPAddress, remoteControllerVideoRequest_, generation,
                qualityChanged ? "duplicate CONTROL_REQUEST quality changed"
                               : "duplicate CONTROL_REQUEST receiver-ready resync");
        }
        logInfo("SESSION", "duplicate CONTROL_REQUEST resynchronized video receiver peer=" + sourceIPAddress +
                               " generation=" + number(generation) +
                               " preserved_input=1 preserved_audio=1 preserved_clipboard=1");
    } else {
        logInfo("SESSION", "duplicate CONTROL_REQUEST kept existing channels peer=" + sourceIPAddress +
                               " generation=" + number(generation) +
                               " video_restart=0 input_restart_suppressed=" + flag(needs.input) +
                               " audio_restart_suppressed=" + flag(needs.audio) +
                               " clipboard_restart_suppressed=" + flag(needs.clipboard));
    }
    logMessage("INFO", "CONTROL][TRACE][DECISION",
               "serial=" + std::to_string(traceSerial) +
                   " duplicate=1 action=" + (restartVideo ? "restart-video" : "keep-video") +
                   " quality_changed=" + flag(qualityChanged) + " after={" + videoStatusText(generation) +
                   "}");
    announceDesktopState(sourceIPAddress, generation, "duplicate-control-request");
}

void SessionController::schedulePeerControlStop(const PeerIdentity& identity,
                                                const std::string& sourceIPAddress,
                                                const std::string& transport, uint64_t traceSerial) {
    auto store = runtimeStore_.lock();
    if (!store) return;
    peerStopSerial_ += 1;
    const uint64_t stopSerial = peerStopSerial_;
    const uint64_t sessionSerial = sessionSerial_;
    const RuntimeSnapshot& snapshot = store->snapshot();
    const SessionGeneration generation = snapshot.generation;
    const double age = std::max(0.0, uptime() - sessionStartedUptime_);
    if (pendingPeerStopTask_) pendingPeerStopTask_->cancel();
    logMessage("WARN", "CONTROL][STOP",
               "trace_serial=" + std::to_string(traceSerial) + " received ip=" + sourceIPAddress + " id=" +
                   identity.id + " transport=" + transport + " stop_serial=" + std::to_string(stopSerial) +
                   " session_serial=" + std::to_string(sessionSerial) + " age=" + formatFixed(age, 3) +
                   "s state=" + rawString(snapshot.session) + " role=" + rawString(snapshot.role) +
                   " generation=" + number(generation) + " action=grace-350ms video={" +
                   (pipelineCoordinator_ ? videoStatusText(generation) : std::string("unavailable")) + "}");
    std::weak_ptr<SessionController> weak = weak_from_this();
    pendingPeerStopTask_ = mainExecutor().postAfter(
        peerStopGraceSeconds, [weak, stopSerial, sessionSerial, generation, identity, sourceIPAddress] {
            auto self = weak.lock();
            if (!self || self->peerStopSerial_ != stopSerial || self->sessionSerial_ != sessionSerial) return;
            auto store = self->runtimeStore_.lock();
            if (!store || store->snapshot().generation != generation) return;
            if (!self->isSessionPeer(identity.id, sourceIPAddress)) return;
            self->pendingPeerStopTask_.reset();
            logMessage("WARN", "CONTROL][STOP",
                       "confirmed ip=" + sourceIPAddress + " id=" + identity.id + " stop_serial=" +
                           std::to_string(stopSerial) + " session_serial=" + std::to_string(sessionSerial) +
                           " generation=" + number(generation) + " action=disconnect video={" +
                           (self->pipelineCoordinator_ ? self->videoStatusText(generation)
                                                       : std::string("unavailable")) +
                           "}");
            self->disconnect("peer control stop", false,
                             "schedulePeerControlStop(identity:sourceIPAddress:transport:traceSerial:)");
        });
}

}  // namespace kavro
