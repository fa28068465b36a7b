#include "session/SessionController.h"

#include <algorithm>
#include <filesystem>

#include "base/Socket.h"
#include "base/Text.h"
#include "model/LinkPorts.h"
#include "runtime/Logger.h"
#include "session/PeerRequestArbitration.h"
#include "session/SessionControllerText.h"

namespace kavro {

using namespace session_text;

namespace {

template <typename Case>
const Case* messageCase(const DiscoveryControlMessage& message) {
    return std::get_if<Case>(&message.payload);
}

}  // namespace

bool isActiveSessionState(SessionState state) {
    return !isSettled(state);
}

void SessionReconnectScheduler::cancel() {
    if (pendingWorkItem) {
        logInfo("SESSION", "reconnect cancelled");
        pendingWorkItem->cancel();
    }
    pendingWorkItem.reset();
}

ControllerVideoRequest SessionController::defaultRemoteVideoRequest() {
    return ControllerVideoRequest{0,
                                  0,
                                  VideoQualityNegotiator::requestFPS,
                                  VideoQualityNegotiator::requestBitrate,
                                  VideoQualityMode::standard,
                                  0,
                                  false};
}

std::shared_ptr<SessionController> SessionController::create(std::weak_ptr<RuntimeStore> runtimeStore,
                                                             PeerIdentity localIdentity,
                                                             SessionControllerDependencies dependencies) {
    auto processes = dependencies.processes;
    std::shared_ptr<SessionController> controller(
        new SessionController(std::move(runtimeStore), std::move(localIdentity), std::move(dependencies)));
    controller->messageForwarder_->target = controller;
    std::weak_ptr<SessionController> weak = controller;
    controller->portGuard_ = LinkPortGuard::create(
        std::move(processes), [weak](SessionGeneration generation, const std::string& text) {
            if (auto self = weak.lock()) self->handleHeldLinkPort(generation, text);
        });
    return controller;
}

SessionController::SessionController(std::weak_ptr<RuntimeStore> runtimeStore, PeerIdentity localIdentity,
                                     SessionControllerDependencies dependencies)
    : runtimeStore_(std::move(runtimeStore)),
      localIdentity_(std::move(localIdentity)),
      peerAdmission_(dependencies.peerAdmission ? std::move(dependencies.peerAdmission)
                                                : std::make_shared<LinkPeerAdmission>()),
      messageForwarder_(std::make_shared<ControlMessageForwarder>()),
      displayTopology_(std::move(dependencies.displayTopology)) {
    // The handler runs on a control-service queue; the forwarder keeps the
    // service from holding this controller alive.
    ControlService::MessageHandler handler =
        [forwarder = messageForwarder_](const IncomingControlEnvelope& envelope) {
            mainExecutor().post([forwarder, envelope] {
                if (auto target = forwarder->target.lock()) target->handleControlMessage(envelope, "tcp");
            });
        };
    controlService_ = dependencies.makeControlChannel(std::move(handler));
    // The collaborators live exactly as long as this controller.
    const SessionContext context{runtimeStore_, controlService_, localIdentity_,
                                 [this] { return activePeerIPAddress_; }};
    desktopState_ = std::make_shared<DesktopStateAnnouncer>(context);
    quality_ = std::make_shared<VideoQualityNegotiator>(context);
}

std::string SessionController::displayTopology() const {
    return displayTopology_ ? displayTopology_() : std::string("-");
}

bool SessionController::isSessionPeer(const std::string& /*identityID*/,
                                      const std::string& sourceIPAddress) const {
    // The address decides: an id is only a claim that any host on the link can make.
    return activePeerIPAddress_ && *activePeerIPAddress_ == sourceIPAddress;
}

void SessionController::setActivePeer(std::optional<std::string> id, std::optional<std::string> ipAddress) {
    activePeerID_ = std::move(id);
    activePeerIPAddress_ = std::move(ipAddress);
    std::optional<LinkPeerAdmission::SessionPeer> peer;
    if (activePeerIPAddress_)
        peer = LinkPeerAdmission::SessionPeer{activePeerID_.value_or(""), *activePeerIPAddress_};
    peerAdmission_->setSessionPeer(std::move(peer));
}

void SessionController::restartControlledVideo(const std::string& peerIPAddress,
                                               const std::string& localIPAddress,
                                               SessionGeneration generation, const std::string& reason) {
    if (!pipelineCoordinator_) return;
    if (channelControls_.controlledVideo)
        channelControls_.controlledVideo->setControllerRequest(remoteControllerVideoRequest_);
    pipelineCoordinator_->restartControlledVideo(peerIPAddress, localIPAddress, generation, reason);
}

std::string SessionController::videoStatusText(SessionGeneration generation) const {
    if (!channelControls_.controlledVideo) return "video-pipeline=unavailable";
    return channelControls_.controlledVideo->diagnosticSummary(generation);
}

void SessionController::applyNetworkChange(const std::function<void(NetworkSnapshot&)>& change) {
    auto store = runtimeStore_.lock();
    if (!store) return;
    NetworkSnapshot network = store->snapshot().network;
    change(network);
    store->apply(RuntimeUpdate::network(std::move(network)));
}

void SessionController::sendForGeneration(const DiscoveryControlMessage& message,
                                          const std::string& peerIPAddress, SessionGeneration generation,
                                          SendOutcomeHandler outcome) {
    controlService_->send(
        message, peerIPAddress, true,
        onMain<std::variant<ControlService::SendResult, ControlSocketError>>(
            [generation, outcome = std::move(outcome)](SessionController& self, const auto& result) {
                auto store = self.runtimeStore_.lock();
                if (!store || store->snapshot().generation != generation) return;
                if (const auto* error = std::get_if<ControlSocketError>(&result)) {
                    outcome(self, error->localizedDescription(), "");
                } else {
                    outcome(self, std::nullopt, transportText(std::get<ControlService::SendResult>(result)));
                }
            }));
}

void SessionController::start() {
    if (started_) return;
    started_ = true;
    logInfo("SESSION", "controller start local_id=" + localIdentity_.id + " name=" + localIdentity_.name +
                           " version=" + localIdentity_.version);
    controlService_->start();
}

void SessionController::stop() {
    if (!started_) return;
    started_ = false;
    reconnectScheduler_.cancel();
    if (pendingPeerStopTask_) pendingPeerStopTask_->cancel();
    pendingPeerStopTask_.reset();
    desktopState_->cancel();
    quality_->cancel();
    requestInProgress_ = false;
    portGuard_->cancel();
    if (pipelineCoordinator_) pipelineCoordinator_->stopAll("session controller stop");
    controlService_->setActiveVisibilityPeer(std::nullopt);
    controlService_->stop();
}

void SessionController::beginSession(SessionRole role, SessionGeneration generation,
                                     const std::string& peerIPAddress) {
    sessionSerial_ += 1;
    sessionStartedUptime_ = uptime();
    logMessage("INFO", "SESSION][START",
               "session_serial=" + std::to_string(sessionSerial_) + " role=" + rawString(role) +
                   " generation=" + number(generation) + " peer=" + peerIPAddress);
}

void SessionController::connectSelectedPeer() {
    if (requestInProgress_) {
        logInfo("SESSION", "connect ignored: request already in progress");
        return;
    }
    auto store = runtimeStore_.lock();
    if (!store) return;
    const RuntimeSnapshot snapshot = store->snapshot();
    const std::optional<DiscoveredPeerSnapshot> selected = snapshot.discoveryInventory.selectedPeer();
    if (!selected) {
        logMessage("WARN", "SESSION",
                   "connect rejected: no selected peer inventory_count=" +
                       std::to_string(snapshot.discoveryInventory.peers.size()));
        store->apply(RuntimeUpdate::message("No Kavro peer selected."));
        return;
    }
    const DiscoveredPeerSnapshot peer = *selected;
    logInfo("SESSION",
            "selected peer id=" + peer.id + " name=" + peer.name + " ip=" + peer.ipAddress +
                " version=" + peer.version + " ports=discovery:" + std::to_string(ports::discoveryPrimary) +
                ",control:" + std::to_string(peer.ports.control) +
                ",video:" + std::to_string(peer.ports.video) + ",input:" + std::to_string(peer.ports.input) +
                ",audio:" + std::to_string(peer.ports.audio) +
                ",clipboard:" + std::to_string(peer.ports.clipboard));
    if (!isLinkAddress(peer.ipAddress)) {
        store->apply(RuntimeUpdate::session(SessionState::error, SessionRole::none));
        store->apply(RuntimeUpdate::message("Selected peer is not on the 10.* Kavro network."));
        return;
    }
    if (!snapshot.network.localIPAddress) {
        store->apply(RuntimeUpdate::session(SessionState::error, SessionRole::none));
        store->apply(RuntimeUpdate::message("Kavro 10.* network interface is unavailable."));
        return;
    }
    const std::string localIPAddress = *snapshot.network.localIPAddress;

    if (pipelineCoordinator_) pipelineCoordinator_->stopAll("switch to controller role");
    reconnectScheduler_.cancel();
    requestInProgress_ = true;
    const SessionGeneration generation(store->snapshot().generation.rawValue + 1);
    store->set(&RuntimeSnapshot::generation, generation);
    beginSession(SessionRole::controller, generation, peer.ipAddress);

    setActivePeer(peer.id, peer.ipAddress);
    quality_->setPeerSupportsMF444(peer.supportsMF444);
    controlService_->setActiveVisibilityPeer(std::nullopt);

    store->apply(RuntimeUpdate::peer(PeerSnapshot{peer.id, peer.name, peer.ipAddress, peer.version}));
    store->apply(RuntimeUpdate::session(SessionState::connectingController, SessionRole::controller));
    applyNetworkChange([](NetworkSnapshot& network) { network.control = ChannelState::connecting; });
    store->set(&RuntimeSnapshot::video, VideoState::waiting);
    store->apply(
        RuntimeUpdate::message("Connecting to " + (peer.name.empty() ? peer.ipAddress : peer.name) + "..."));
    logInfo("SESSION", "connect begin generation=" + number(generation) +
                           " role=controller peer=" + peer.ipAddress + " id=" + peer.id);

    if (pipelineCoordinator_) {
        const ChannelPorts channelPorts{ports::video, ports::input, peer.ports.audio, peer.ports.clipboard};
        pipelineCoordinator_->startControllerChannels(peer.ipAddress, localIPAddress, channelPorts,
                                                      generation);
        // The control request tells the peer where to send: never while another program listens there.
        if (const auto held = portGuard_->check(generation, localIPAddress,
                                                linkListeners(SessionRole::controller, channelPorts,
                                                              pipelineCoordinator_->controlledProfile()))) {
            refuseHeldLinkPort(*held);
            return;
        }
    }
    quality_->beginControllerSession();
    const ControllerVideoRequest request = quality_->controllerRequest();
    logInfo("VIDEO][REQUEST", "generation=" + number(generation) +
                                  " mode=native request=" + std::to_string(request.width) + "x" +
                                  std::to_string(request.height) + " fps=" + std::to_string(request.fps) +
                                  " bitrate=" + std::to_string(request.bitrate));
    controlService_->send(
        DiscoveryControlMessage{DiscoveryControlMessage::ControlRequest{localIdentity_, request}},
        peer.ipAddress, true,
        onMain<std::variant<ControlService::SendResult, ControlSocketError>>(
            [peer, generation](SessionController& self, const auto& result) {
                self.handleControlRequestCompletion(result, peer, generation);
            }));
}

void SessionController::handleControlRequestCompletion(
    const std::variant<ControlService::SendResult, ControlSocketError>& result,
    const DiscoveredPeerSnapshot& peer, SessionGeneration generation) {
    auto store = runtimeStore_.lock();
    if (!store || store->snapshot().generation != generation) {
        logInfo("SESSION", "stale control completion ignored generation=" + number(generation));
        return;
    }
    requestInProgress_ = false;
    if (const auto* error = std::get_if<ControlSocketError>(&result)) {
        const std::string description = error->localizedDescription();
        if (pipelineCoordinator_) pipelineCoordinator_->stopAll("control request failed");
        applyNetworkChange([](NetworkSnapshot& network) { network.control = ChannelState::error; });
        store->apply(RuntimeUpdate::session(SessionState::error, SessionRole::none));
        store->apply(RuntimeUpdate::message("Control request failed: " + description));
        setActivePeer(std::nullopt, std::nullopt);
        quality_->setPeerSupportsMF444(false);
        controlService_->setActiveVisibilityPeer(std::nullopt);
        logMessage("ERROR", "SESSION",
                   "control request failed generation=" + number(generation) + " error=" + description);
        return;
    }
    const std::string transport = transportText(std::get<ControlService::SendResult>(result));
    applyNetworkChange([](NetworkSnapshot& network) { network.control = ChannelState::connected; });
    if (store->snapshot().session != SessionState::connectedController) {
        applyNetworkChange([](NetworkSnapshot& network) { network.video = ChannelState::connecting; });
        store->apply(RuntimeUpdate::session(SessionState::waitingFirstVideo, SessionRole::controller));
        store->apply(RuntimeUpdate::message("Control request sent via " + transport +
                                            ". Waiting for first video frame."));
        logInfo("SESSION", "control request delivered generation=" + number(generation) + " peer=" +
                               peer.ipAddress + " transport=" + transport + " -> waiting first video");
    } else {
        logInfo("SESSION", "control request delivered after first video generation=" + number(generation) +
                               " peer=" + peer.ipAddress + " transport=" + transport);
    }
    quality_->resumeAfterControlRequest();
}

void SessionController::handleFirstVideoFrame(SessionGeneration generation) {
    auto store = runtimeStore_.lock();
    if (!store) return;
    const RuntimeSnapshot& snapshot = store->snapshot();
    const bool expected = snapshot.session == SessionState::connectingController ||
                          snapshot.session == SessionState::waitingFirstVideo ||
                          snapshot.session == SessionState::reconnecting;
    if (snapshot.generation != generation || snapshot.role != SessionRole::controller || !expected) return;
    store->apply(RuntimeUpdate::session(SessionState::connectedController, SessionRole::controller));
    applyNetworkChange([](NetworkSnapshot& network) { network.video = ChannelState::connected; });
    store->set(&RuntimeSnapshot::video, VideoState::receiving);
    store->apply(RuntimeUpdate::message("Connected."));
    logInfo("SESSION", "first video frame generation=" + number(generation) + " -> connected controller");
}

void SessionController::handleFirstVideoFrameSent(SessionGeneration generation) {
    auto store = runtimeStore_.lock();
    if (!store) return;
    const RuntimeSnapshot& snapshot = store->snapshot();
    if (snapshot.generation != generation || snapshot.role != SessionRole::controlled ||
        snapshot.session != SessionState::connectingControlled) {
        return;
    }
    store->apply(RuntimeUpdate::session(SessionState::connectedControlled, SessionRole::controlled));
    applyNetworkChange([](NetworkSnapshot& network) { network.video = ChannelState::connected; });
    store->set(&RuntimeSnapshot::video, VideoState::sending);
    store->apply(RuntimeUpdate::message("Remote controller connected."));
    if (controlledConnectedHandler_) controlledConnectedHandler_();
    logInfo("SESSION",
            "first controlled video frame generation=" + number(generation) + " -> connected controlled");
}

void SessionController::disconnect(const std::string& reason, bool notifyPeer, const std::string& function,
                                   std::source_location location) {
    auto store = runtimeStore_.lock();
    if (!store) return;
    const RuntimeSnapshot snapshot = store->snapshot();
    const std::string site = " source=" + function +
                             " at=" + std::filesystem::path(location.file_name()).filename().string() + ":" +
                             std::to_string(location.line());
    if (snapshot.session == SessionState::disconnecting || !isActiveSessionState(snapshot.session)) {
        logMessage("INFO", "DISCONNECT][IGNORED",
                   "reason=" + reason + site + " state=" + rawString(snapshot.session) +
                       " role=" + rawString(snapshot.role));
        return;
    }
    disconnectSerial_ += 1;
    const uint64_t incident = disconnectSerial_;
    const double age = std::max(0.0, uptime() - sessionStartedUptime_);
    const std::optional<std::string> peer =
        activePeerIPAddress_ ? activePeerIPAddress_ : snapshot.peer.ipAddress;
    const NetworkSnapshot& network = snapshot.network;
    const VideoMetricsSnapshot& metrics = snapshot.videoMetrics;
    logMessage(
        "WARN", "DISCONNECT][BEGIN",
        "incident=" + std::to_string(incident) + " session_serial=" + std::to_string(sessionSerial_) +
            " age=" + formatFixed(age, 2) + "s reason=" + reason + site +
            " notify_peer=" + flagText(notifyPeer) + " state=" + rawString(snapshot.session) +
            " role=" + rawString(snapshot.role) + " generation=" + number(snapshot.generation) + " peer=" +
            orDash(peer) + " channels=ctl:" + rawString(network.control) + ",v:" + rawString(network.video) +
            ",i:" + rawString(network.input) + ",a:" + rawString(network.audio) +
            ",c:" + rawString(network.clipboard) + " video_state=" + rawString(snapshot.video) +
            " frames=rx:" + std::to_string(metrics.receivedFrames) + ",dec:" +
            std::to_string(metrics.decodedFrames) + ",ren:" + std::to_string(metrics.presentedFrames) +
            ",cap:" + std::to_string(metrics.capturedFrames) +
            ",enc:" + std::to_string(metrics.encodedFrames) + ",tx:" + std::to_string(metrics.sentFrames) +
            " fps=rx:" + formatFixed(metrics.receiveFPS, 1) + ",dec:" + formatFixed(metrics.decodeFPS, 1) +
            ",ren:" + formatFixed(metrics.renderFPS, 1) + ",cap:" + formatFixed(metrics.captureFPS, 1) +
            ",enc:" + formatFixed(metrics.encodeFPS, 1) + ",tx:" + formatFixed(metrics.sendFPS, 1) +
            " stream=" + std::to_string(metrics.streamWidth) + "x" + std::to_string(metrics.streamHeight) +
            " desktop=" + std::to_string(metrics.desktopWidth) + "x" + std::to_string(metrics.desktopHeight) +
            " topology=" + displayTopology());

    reconnectScheduler_.cancel();
    if (pendingPeerStopTask_) pendingPeerStopTask_->cancel();
    pendingPeerStopTask_.reset();
    desktopState_->cancel();
    requestInProgress_ = false;
    portGuard_->cancel();
    if (pipelineCoordinator_) pipelineCoordinator_->stopAll("session disconnect");

    const SessionGeneration generation(store->snapshot().generation.rawValue + 1);
    store->set(&RuntimeSnapshot::generation, generation);
    store->apply(RuntimeUpdate::session(SessionState::disconnecting, store->snapshot().role));
    store->apply(RuntimeUpdate::message("Disconnecting..."));
    logInfo("SESSION", "disconnect begin generation=" + number(generation) + " reason=" + reason +
                           " peer=" + orDash(peer) + " incident=" + std::to_string(incident));

    if (notifyPeer && peer && isLinkAddress(*peer)) {
        sendForGeneration(DiscoveryControlMessage{DiscoveryControlMessage::ControlStop{localIdentity_}},
                          *peer, generation,
                          [generation, reason, incident](SessionController& self, const auto& error,
                                                         const std::string& transport) {
                              if (error) {
                                  logMessage("WARN", "SESSION",
                                             "CONTROL_STOP failed error=" + *error +
                                                 " incident=" + std::to_string(incident));
                              } else {
                                  logInfo("SESSION", "CONTROL_STOP sent transport=" + transport +
                                                         " incident=" + std::to_string(incident));
                              }
                              self.completeDisconnect(generation, reason, incident);
                          });
        return;
    }
    completeDisconnect(generation, reason, incident);
}

void SessionController::completeDisconnect(SessionGeneration generation, const std::string& reason,
                                           uint64_t incident) {
    auto store = runtimeStore_.lock();
    if (!store || store->snapshot().generation != generation) return;
    setActivePeer(std::nullopt, std::nullopt);
    quality_->endSession();
    controlService_->setActiveVisibilityPeer(std::nullopt);
    remoteControllerVideoRequest_ = defaultRemoteVideoRequest();

    store->set(&RuntimeSnapshot::remoteDesktopLocked, false);
    if (channelControls_.input) channelControls_.input->setRemoteDesktopLocked(false);
    applyNetworkChange([](NetworkSnapshot& network) {
        network.control = ChannelState::disconnected;
        network.video = ChannelState::disconnected;
        network.input = ChannelState::disconnected;
        network.audio = ChannelState::disconnected;
        network.clipboard = ChannelState::disconnected;
    });
    store->set(&RuntimeSnapshot::video, VideoState::waiting);
    store->set(&RuntimeSnapshot::input, InputState::disconnected);
    store->set(&RuntimeSnapshot::audio, AudioState::disconnected);
    store->set(&RuntimeSnapshot::clipboard, ClipboardState::disconnected);

    SessionState next = SessionState::idle;
    if (!store->snapshot().discoveryInventory.peers.empty()) {
        next = SessionState::peerFound;
    } else if (store->snapshot().device == DeviceState::ready) {
        next = SessionState::discovering;
    }
    store->apply(RuntimeUpdate::session(next, SessionRole::none));
    store->apply(RuntimeUpdate::peer(PeerSnapshot{}));
    store->apply(RuntimeUpdate::message("Disconnected: " + reason));
    sessionStartedUptime_ = 0;
    logInfo("SESSION", "disconnect complete generation=" + number(generation) + " next=" + rawString(next) +
                           " incident=" + std::to_string(incident));
    logMessage("INFO", "DISCONNECT][COMPLETE",
               "incident=" + std::to_string(incident) + " reason=" + reason +
                   " generation=" + number(generation) + " next=" + rawString(next));
}

void SessionController::refuseHeldLinkPort(const std::string& text) {
    auto store = runtimeStore_.lock();
    if (!store) return;
    const SessionGeneration generation = store->snapshot().generation;
    requestInProgress_ = false;
    portGuard_->cancel();
    if (pipelineCoordinator_) pipelineCoordinator_->stopAll("link port held");
    applyNetworkChange([](NetworkSnapshot& network) { network.control = ChannelState::error; });
    store->apply(RuntimeUpdate::session(SessionState::error, SessionRole::none));
    store->apply(RuntimeUpdate::message(text));
    setActivePeer(std::nullopt, std::nullopt);
    quality_->setPeerSupportsMF444(false);
    logMessage("ERROR", "SESSION][PORTS", text + " generation=" + number(generation) + " action=no-session");
}

void SessionController::handleHeldLinkPort(SessionGeneration generation, const std::string& text) {
    auto store = runtimeStore_.lock();
    if (!store || store->snapshot().generation != generation) return;
    logMessage("ERROR", "SESSION][PORTS", text + " generation=" + number(generation) + " action=end");
    disconnect(text, true, "handleHeldLinkPort(generation:text:)");
}

// Peer requests.

void SessionController::handlePeerControlRequest(const PeerIdentity& identity,
                                                 const ControllerVideoRequest& videoRequest,
                                                 const std::string& sourceIPAddress,
                                                 const std::string& transport, uint64_t traceSerial) {
    auto store = runtimeStore_.lock();
    if (!store) return;
    switch (arbitratePeerControlRequest(store->snapshot(), localIdentity_, identity, sourceIPAddress,
                                        isSessionPeer(identity.id, sourceIPAddress))) {
        case PeerRequestDecision::ignore:
            return;
        case PeerRequestDecision::resynchronize:
            handleDuplicateControlRequest(videoRequest, sourceIPAddress, traceSerial);
            return;
        case PeerRequestDecision::accept:
            acceptPeerControlRequest(identity, videoRequest, sourceIPAddress, transport, traceSerial);
            return;
    }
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
    store->apply(RuntimeUpdate::message(
        "Remote control request accepted. Waiting for this computer's first video frame."));
    desktopState_->announce(sourceIPAddress, generation, "control-request-accepted");

    const std::optional<std::string> localIPAddress = store->snapshot().network.localIPAddress;
    std::optional<std::string> heldPort;
    if (localIPAddress) {
        if (pipelineCoordinator_) {
            if (channelControls_.controlledVideo)
                channelControls_.controlledVideo->setControllerRequest(videoRequest);
            const ChannelPorts channelPorts{ports::video, ports::input, ports::audio, ports::clipboard};
            pipelineCoordinator_->startControlledChannels(sourceIPAddress, *localIPAddress, channelPorts,
                                                          generation);
            heldPort = portGuard_->check(generation, *localIPAddress,
                                         linkListeners(SessionRole::controlled, channelPorts,
                                                       pipelineCoordinator_->controlledProfile()));
        }
        if (channelControls_.controlledVideo) {
            channelControls_.controlledVideo->traceControlRequest(videoRequest, generation, transport,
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
        store->apply(RuntimeUpdate::message(
            "Cannot start this computer's video: Kavro 10.* interface is unavailable."));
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
    } else if (heldPort) {
        // Ended before the first frame: the peer never learns the side is ready.
        logMessage("ERROR", "SESSION][PORTS",
                   *heldPort + " generation=" + number(generation) + " action=end");
        disconnect(*heldPort, true,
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
                   " generation=" + number(generation) + " restart_needs=video:" + flagText(needs.video) +
                   ",input:" + flagText(needs.input) + ",audio:" + flagText(needs.audio) +
                   ",clipboard:" + flagText(needs.clipboard) + " local_ip=" + orDash(localIPAddress) +
                   " before={" + videoStatusText(generation) + "}");
    const bool restartVideo = needs.video || qualityChanged;
    if (localIPAddress && restartVideo) {
        restartControlledVideo(sourceIPAddress, *localIPAddress, generation,
                               qualityChanged ? "duplicate CONTROL_REQUEST quality changed"
                                              : "duplicate CONTROL_REQUEST receiver-ready resync");
        logInfo("SESSION", "duplicate CONTROL_REQUEST resynchronized video receiver peer=" + sourceIPAddress +
                               " generation=" + number(generation) +
                               " preserved_input=1 preserved_audio=1 preserved_clipboard=1");
    } else {
        logInfo("SESSION", "duplicate CONTROL_REQUEST kept existing channels peer=" + sourceIPAddress +
                               " generation=" + number(generation) +
                               " video_restart=0 input_restart_suppressed=" + flagText(needs.input) +
                               " audio_restart_suppressed=" + flagText(needs.audio) +
                               " clipboard_restart_suppressed=" + flagText(needs.clipboard));
    }
    logMessage("INFO", "CONTROL][TRACE][DECISION",
               "serial=" + std::to_string(traceSerial) +
                   " duplicate=1 action=" + (restartVideo ? "restart-video" : "keep-video") +
                   " quality_changed=" + flagText(qualityChanged) + " after={" + videoStatusText(generation) +
                   "}");
    desktopState_->announce(sourceIPAddress, generation, "duplicate-control-request");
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

// Messages and events.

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
                       " pending_stop=" + flagText(pendingPeerStopTask_.has_value()) + " " +
                       videoStatusText(snapshot.generation));
        if (channelControls_.controlledVideo) {
            channelControls_.controlledVideo->traceControlRequest(video, snapshot.generation, transport,
                                                                  traceSerial);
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
            if (channelControls_.controlledVideo) {
                channelControls_.controlledVideo->traceControlStop(snapshot.generation, transport,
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
    if (channelControls_.input) channelControls_.input->setRemoteDesktopLocked(message.locked);
    store->apply(
        RuntimeUpdate::message(message.locked ? "Remote desktop is locked." : "Remote desktop is unlocked."));
    logInfo("CONTROL", "desktop state peer=" + source + " locked=" + flagText(message.locked));
}

void SessionController::handleVideoVisibility(const DiscoveryControlMessage::VideoVisibility& message,
                                              const std::string& source) {
    auto store = runtimeStore_.lock();
    if (!store) return;
    controlTraceSerial_ += 1;
    const uint64_t traceSerial = controlTraceSerial_;
    if (isSessionPeer(message.identity.id, source) && store->snapshot().role == SessionRole::controlled) {
        const SessionGeneration generation = store->snapshot().generation;
        if (const auto& video = channelControls_.controlledVideo) {
            video->traceVisibility(message.hidden, message.viewSequence, generation, traceSerial);
            video->applyControllerVisibility(message.hidden, message.viewSequence, generation);
        }
        logInfo("VIDEO][VISIBILITY][RX", "peer=" + source + " hidden=" + flagText(message.hidden) +
                                             " view_seq=" + std::to_string(message.viewSequence) +
                                             " video_policy=CONTINUOUS_WHILE_CONNECTED requested_hidden=" +
                                             flagText(message.hidden) + " audio_policy=REALTIME_UNCHANGED");
        return;
    }
    logInfo("VIDEO][VISIBILITY][RX", "ignored inactive peer ip=" + source +
                                         " hidden=" + flagText(message.hidden) +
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
    restartControlledVideo(source, *localIPAddress, store->snapshot().generation,
                           "controller quality selection changed");
    logInfo("VIDEO][QUALITY][RX_APPLY",
            "old=" + qualityNumber(oldQuality) + " new=" + qualityNumber(message.quality) +
                " quality_seq=" + std::to_string(message.sequence) + " action=rebuild-video-only");
}

void SessionController::handleSystemWillSuspend(const std::string& reason, bool notifyPeer) {
    auto store = runtimeStore_.lock();
    if (!store) return;
    const RuntimeSnapshot& snapshot = store->snapshot();
    logMessage("WARN", "LIFECYCLE",
               "session suspend request reason=" + reason + " notify_peer=" + flagText(notifyPeer) +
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
    restartControlledVideo(*peer, *local, store->snapshot().generation, "confirmed display topology change");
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

// Video reconnect (controller side).

bool SessionController::reconnectGuard(SessionGeneration generation) const {
    auto store = runtimeStore_.lock();
    return store && store->snapshot().generation == generation &&
           store->snapshot().role == SessionRole::controller && activePeerIPAddress_ &&
           isLinkAddress(*activePeerIPAddress_);
}

void SessionController::retryVideoControlRequest(SessionGeneration generation, const std::string& reason) {
    if (!reconnectGuard(generation)) return;
    sendForGeneration(
        DiscoveryControlMessage{
            DiscoveryControlMessage::ControlRequest{localIdentity_, quality_->controllerRequest()}},
        *activePeerIPAddress_, generation,
        [generation, reason](SessionController&, const auto& error, const std::string& transport) {
            if (error) {
                logMessage("WARN", "SESSION",
                           "video control retry failed generation=" + number(generation) +
                               " reason=" + reason + " error=" + *error);
            } else {
                logInfo("SESSION", "video control retry transport=" + transport +
                                       " generation=" + number(generation) + " reason=" + reason);
            }
        });
}

void SessionController::requestVideoReconnect(SessionGeneration generation, const std::string& reason) {
    if (!reconnectGuard(generation)) return;
    auto store = runtimeStore_.lock();
    store->apply(RuntimeUpdate::session(SessionState::reconnecting, SessionRole::controller));
    applyNetworkChange([](NetworkSnapshot& network) { network.video = ChannelState::connecting; });
    store->set(&RuntimeSnapshot::video, VideoState::waiting);
    store->apply(RuntimeUpdate::message("Remote video lost / requesting reconnect"));
    const std::string peer = *activePeerIPAddress_;
    logMessage(
        "WARN", "SESSION",
        "video reconnect request generation=" + number(generation) + " peer=" + peer + " reason=" + reason);
    sendReconnectControlRequest(peer, generation, 1);
}

void SessionController::sendReconnectControlRequest(const std::string& peerIPAddress,
                                                    SessionGeneration generation, int attempt) {
    auto store = runtimeStore_.lock();
    if (attempt > reconnectAttempts || !store || store->snapshot().generation != generation) return;
    sendForGeneration(DiscoveryControlMessage{DiscoveryControlMessage::ControlRequest{
                          localIdentity_, quality_->controllerRequest()}},
                      peerIPAddress, generation,
                      [peerIPAddress, generation, attempt](SessionController& self, const auto& error,
                                                           const std::string& transport) {
                          if (error) {
                              logMessage("WARN", "SESSION",
                                         "video reconnect CONTROL_REQUEST #" + std::to_string(attempt) +
                                             " failed=" + *error);
                          } else {
                              logInfo("SESSION", "video reconnect CONTROL_REQUEST #" +
                                                     std::to_string(attempt) + " transport=" + transport);
                          }
                          if (attempt >= reconnectAttempts) return;
                          std::weak_ptr<SessionController> weak = self.weak_from_this();
                          mainExecutor().postAfter(reconnectAttemptSpacingSeconds, [weak, peerIPAddress,
                                                                                    generation, attempt] {
                              if (auto self = weak.lock())
                                  self->sendReconnectControlRequest(peerIPAddress, generation, attempt + 1);
                          });
                      });
}

}  // namespace kavro
