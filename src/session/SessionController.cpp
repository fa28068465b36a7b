#include "session/SessionController.h"

#include <algorithm>
#include <filesystem>

#include "base/Socket.h"
#include "base/Text.h"
#include "platform/Displays.h"
#include "runtime/Logger.h"
#include "session/SessionControllerText.h"

namespace kavro {

using namespace session_text;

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
    return ControllerVideoRequest{0, 0, requestFPS, requestBitrate, VideoQualityMode::standard, 0, false};
}

std::shared_ptr<SessionController> SessionController::create(std::weak_ptr<RuntimeStore> runtimeStore,
                                                             PeerIdentity localIdentity,
                                                             SessionControllerDependencies dependencies) {
    std::shared_ptr<SessionController> controller(
        new SessionController(std::move(runtimeStore), std::move(localIdentity), std::move(dependencies)));
    controller->messageForwarder_->target = controller;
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
    if (dependencies.makeControlChannel) {
        controlService_ = dependencies.makeControlChannel(std::move(handler));
    } else {
        ControlServiceDependencies control;
        control.peerAdmission = peerAdmission_;
        controlService_ = std::make_shared<ControlServiceChannel>(
            ControlService::create(std::move(handler), std::move(control)));
    }
}

std::string SessionController::displayTopology() const {
    return displayTopology_ ? displayTopology_() : platform::currentDisplayFingerprint().description();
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

std::string SessionController::videoStatusText(SessionGeneration generation) const {
    if (!pipelineCoordinator_) return "video-pipeline=unavailable";
    return pipelineCoordinator_->controlledVideo()->diagnosticSummary(generation);
}

void SessionController::applyNetworkChange(const std::function<void(NetworkSnapshot&)>& change) {
    auto store = runtimeStore_.lock();
    if (!store) return;
    NetworkSnapshot network = store->snapshot().network;
    change(network);
    store->apply(RuntimeUpdate::network(std::move(network)));
}

ControllerVideoRequest SessionController::controllerRequest() const {
    return ControllerVideoRequest{0,   0, requestFPS, requestBitrate, desiredVideoQuality_, qualitySequence_,
                                  true};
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
    for (auto* task : {&pendingPeerStopTask_, &pendingDesktopStateTask_, &qualitySwitchTask_}) {
        if (*task) (*task)->cancel();
        task->reset();
    }
    requestInProgress_ = false;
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
    logInfo("SESSION", "selected peer id=" + peer.id + " name=" + peer.name + " ip=" + peer.ipAddress +
                           " version=" + peer.version + " ports=discovery:" + std::to_string(discoveryPort) +
                           ",control:" + std::to_string(peer.ports.control) + ",video:" +
                           std::to_string(peer.ports.video) + ",input:" + std::to_string(peer.ports.input) +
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
    activePeerSupportsMF444_ = peer.supportsMF444;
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
        pipelineCoordinator_->startControllerChannels(peer.ipAddress, localIPAddress, videoPort, inputPort,
                                                      peer.ports.audio, peer.ports.clipboard, generation);
    }
    if (desiredVideoQuality_ == VideoQualityMode::ultra && !peer.supportsMF444) {
        desiredVideoQuality_ = VideoQualityMode::standard;
        reportVideoQuality(VideoQualityMode::standard, "超清模式切换失败，远端版本不支持，已回退默认画质");
    }
    qualitySequence_ += 1;
    const ControllerVideoRequest request = controllerRequest();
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
        activePeerSupportsMF444_ = false;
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
    if (desiredVideoQuality_ == VideoQualityMode::ultra && actualVideoCodec_ == VideoCodecMode::h264 &&
        !qualitySwitchTask_) {
        setDesiredVideoQuality(VideoQualityMode::ultra);
    }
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
            " age=" + formatFixed(age, 2) + "s reason=" + reason + site + " notify_peer=" + flag(notifyPeer) +
            " state=" + rawString(snapshot.session) + " role=" + rawString(snapshot.role) +
            " generation=" + number(snapshot.generation) + " peer=" + orDash(peer) +
            " channels=ctl:" + rawString(network.control) + ",v:" + rawString(network.video) +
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
    for (auto* task : {&pendingPeerStopTask_, &pendingDesktopStateTask_}) {
        if (*task) (*task)->cancel();
        task->reset();
    }
    requestInProgress_ = false;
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
    activePeerSupportsMF444_ = false;
    actualVideoCodec_ = VideoCodecMode::h264;
    if (qualitySwitchTask_) qualitySwitchTask_->cancel();
    qualitySwitchTask_.reset();
    controlService_->setActiveVisibilityPeer(std::nullopt);
    remoteControllerVideoRequest_ = defaultRemoteVideoRequest();

    store->set(&RuntimeSnapshot::remoteDesktopLocked, false);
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

}  // namespace kavro
