// The session state machine of a pipeline process. It owns the control
// channel, decides every change of the session state, role and generation in
// the runtime store, starts and stops the media channels through the pipeline
// coordinator, answers the peer's control messages, switches the video
// quality and drives video reconnects. Built once by the composition root;
// main thread only. Follow-up work (grace, retries, watchdogs, repeated
// sends) runs as main-thread timers that hold it weakly and re-check their
// serial, sequence or generation when they fire.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <string>

#include "base/Executor.h"
#include "discovery/ControlService.h"
#include "discovery/LinkPeerAdmission.h"
#include "model/DiscoveredPeerSnapshot.h"
#include "model/VideoFrames.h"
#include "runtime/RuntimeStore.h"
#include "session/DesktopStateAnnouncer.h"
#include "session/InputChannels.h"
#include "session/LinkPortGuard.h"
#include "session/SessionControlChannel.h"
#include "session/SessionPipelineCoordinator.h"
#include "session/VideoChannels.h"
#include "session/VideoQualityNegotiator.h"

namespace kavro {

class SessionController;

// The control channel's message handler holds this, never the controller.
class ControlMessageForwarder {
  public:
    std::weak_ptr<SessionController> target;
};

// Holds at most one pending reconnect work item; connect, disconnect, stop and
// an accepted peer request cancel it.
class SessionReconnectScheduler {
  public:
    // Writes "reconnect cancelled" only when an item was pending.
    void cancel();

    std::optional<TimerHandle> pendingWorkItem;
};

struct SessionControllerDependencies {
    // Builds the control channel around its message handler; required (the composition root's is
    // the control service on the platform's sockets).
    std::function<std::shared_ptr<SessionControlChannel>(ControlService::MessageHandler)> makeControlChannel;
    // The text of the current display fingerprint for log lines; none: "-".
    std::function<std::string()> displayTopology;
    // Who may reach the session over the control channel; none: one of its own. The composition
    // root hands the controller's to discovery, which keeps its list.
    std::shared_ptr<LinkPeerAdmission> peerAdmission;
    // Who holds the link ports a session listens on; none: they are never found held.
    std::shared_ptr<const platform::ProcessTable> processes;
};

// The two channels whose controls go beyond start and stop: the controlled video's request,
// traces and visibility, and the controller input's locked-desktop route.
struct SessionChannelControls {
    std::shared_ptr<ControlledVideoChannel> controlledVideo;
    std::shared_ptr<ControllerInputChannel> input;
};

class SessionController : public std::enable_shared_from_this<SessionController> {
  public:
    using VideoQualityHandler = VideoQualityNegotiator::Handler;

    static constexpr double peerStopGraceSeconds = 0.35;
    static constexpr double reconnectAttemptSpacingSeconds = 0.25;
    static constexpr int reconnectAttempts = 3;
    // A controlled session whose controller discovery has lost ends once its video channel has
    // not been connected for this long: longer than the first four video reconnect attempts
    // (0.3 + 0.75 + 1.5 + 3 s) and the controller's own re-requests after 2 s without video.
    static constexpr double lostPeerVideoDownSeconds = 10.0;
    static constexpr double lostPeerCheckSeconds = 1.0;

    static std::shared_ptr<SessionController> create(std::weak_ptr<RuntimeStore> runtimeStore,
                                                     PeerIdentity localIdentity,
                                                     SessionControllerDependencies dependencies = {});
    SessionController(const SessionController&) = delete;
    SessionController& operator=(const SessionController&) = delete;

    // Set by the composition root after construction; without one no channel starts or stops.
    // `controls` are channels of the coordinator's list that this controller also steers itself.
    void setPipelineCoordinator(std::shared_ptr<SessionPipelineCoordinator> coordinator,
                                SessionChannelControls controls) {
        pipelineCoordinator_ = std::move(coordinator);
        channelControls_ = std::move(controls);
    }
    void setControlledConnectedHandler(std::function<void()> handler) {
        controlledConnectedHandler_ = std::move(handler);
    }
    void setVideoQualityHandler(VideoQualityHandler handler) { quality_->setHandler(std::move(handler)); }

    void start();
    void stop();
    void connectSelectedPeer();
    void handleFirstVideoFrame(SessionGeneration generation);
    void handleFirstVideoFrameSent(SessionGeneration generation);
    // `function` is the caller's operation name; the location defaults to the call site.
    void disconnect(const std::string& reason, bool notifyPeer, const std::string& function,
                    std::source_location location = std::source_location::current());

    // Events from the peer, the system, the link and discovery.
    void handleControlMessage(const IncomingControlEnvelope& envelope, const std::string& transport);
    void handleSystemWillSuspend(const std::string& reason, bool notifyPeer);
    void handleSystemDisplayUnavailable(const std::string& reason);
    void handleSystemResume(const std::string& reason);
    void handleDisplayConfigurationChanged(const std::string& reason, const std::string& oldTopology,
                                           const std::string& newTopology);
    void updateLocalInterface(const std::optional<LocalNetworkInterfaceSnapshot>& interface);
    void handlePeerLost(const DiscoveredPeerSnapshot& peer);

    // Video quality (controller side).
    void setDesiredVideoQuality(VideoQualityMode quality) { quality_->setDesiredQuality(quality); }
    void handleReceivedVideoCodec(VideoCodecMode codec, uint32_t frameID, SessionGeneration generation) {
        quality_->handleReceivedCodec(codec, frameID, generation);
    }

    // Video reconnect (controller side).
    void retryVideoControlRequest(SessionGeneration generation, const std::string& reason);
    void requestVideoReconnect(SessionGeneration generation, const std::string& reason);

    // Read-outs for the composition root and tests.
    bool isStarted() const { return started_; }
    bool isRequestInProgress() const { return requestInProgress_; }
    const PeerIdentity& localIdentity() const { return localIdentity_; }
    const std::optional<std::string>& activePeerID() const { return activePeerID_; }
    const std::optional<std::string>& activePeerIPAddress() const { return activePeerIPAddress_; }
    const ControllerVideoRequest& remoteControllerVideoRequest() const {
        return remoteControllerVideoRequest_;
    }
    VideoQualityMode desiredVideoQuality() const { return quality_->desiredQuality(); }
    VideoCodecMode actualVideoCodec() const { return quality_->actualCodec(); }
    uint64_t qualitySequence() const { return quality_->sequence(); }
    bool isQualitySwitchPending() const { return quality_->isSwitchPending(); }
    bool hasPendingPeerStop() const { return pendingPeerStopTask_.has_value(); }
    uint64_t sessionSerial() const { return sessionSerial_; }
    uint64_t controlTraceSerial() const { return controlTraceSerial_; }
    const std::shared_ptr<SessionControlChannel>& controlService() const { return controlService_; }
    const std::shared_ptr<LinkPeerAdmission>& peerAdmission() const { return peerAdmission_; }
    const std::shared_ptr<SessionPipelineCoordinator>& pipelineCoordinator() const {
        return pipelineCoordinator_;
    }

    static ControllerVideoRequest defaultRemoteVideoRequest();

  private:
    SessionController(std::weak_ptr<RuntimeStore> runtimeStore, PeerIdentity localIdentity,
                      SessionControllerDependencies dependencies);

    double uptime() const { return mainExecutor().clock().uptime(); }
    std::string displayTopology() const;
    // A received message or event belongs to the running session: it comes from the session peer's address.
    bool isSessionPeer(const std::string& identityID, const std::string& sourceIPAddress) const;
    // Sets activePeerID and activePeerIPAddress together and tells the peer admission.
    void setActivePeer(std::optional<std::string> id, std::optional<std::string> ipAddress);
    std::string videoStatusText(SessionGeneration generation) const;
    // Rebuilds only the controlled video, sending with remoteControllerVideoRequest.
    void restartControlledVideo(const std::string& peerIPAddress, const std::string& localIPAddress,
                                SessionGeneration generation, const std::string& reason);
    void applyNetworkChange(const std::function<void(NetworkSnapshot&)>& change);
    // Sends with the UDP fallback; the outcome (an error text, or none and the
    // transport) continues on the main thread only while the generation is current.
    using SendOutcomeHandler = std::function<void(SessionController&, const std::optional<std::string>& error,
                                                  const std::string& transport)>;
    void sendForGeneration(const DiscoveryControlMessage& message, const std::string& peerIPAddress,
                           SessionGeneration generation, SendOutcomeHandler outcome);
    // A completion that continues on the main thread while the controller exists.
    template <typename Result>
    std::function<void(const Result&)> onMain(std::function<void(SessionController&, const Result&)> body) {
        return continueOnMain<Result>(weak_from_this(), std::move(body));
    }

    // Core.
    void beginSession(SessionRole role, SessionGeneration generation, const std::string& peerIPAddress);
    void handleControlRequestCompletion(
        const std::variant<ControlService::SendResult, ControlSocketError>& result,
        const DiscoveredPeerSnapshot& peer, SessionGeneration generation);
    void completeDisconnect(SessionGeneration generation, const std::string& reason, uint64_t incident);

    // Peer requests.
    void handlePeerControlRequest(const PeerIdentity& identity, const ControllerVideoRequest& videoRequest,
                                  const std::string& sourceIPAddress, const std::string& transport,
                                  uint64_t traceSerial);
    void acceptPeerControlRequest(const PeerIdentity& identity, const ControllerVideoRequest& videoRequest,
                                  const std::string& sourceIPAddress, const std::string& transport,
                                  uint64_t traceSerial);
    void handleDuplicateControlRequest(const ControllerVideoRequest& videoRequest,
                                       const std::string& sourceIPAddress, uint64_t traceSerial);
    void schedulePeerControlStop(const PeerIdentity& identity, const std::string& sourceIPAddress,
                                 const std::string& transport, uint64_t traceSerial);

    // Events.
    void handleDesktopState(const DiscoveryControlMessage::DesktopState& message, const std::string& source);
    void handleVideoVisibility(const DiscoveryControlMessage::VideoVisibility& message,
                               const std::string& source);
    void handleVideoQuality(const DiscoveryControlMessage::VideoQuality& message, const std::string& source);

    // Reconnect.
    bool reconnectGuard(SessionGeneration generation) const;
    void sendReconnectControlRequest(const std::string& peerIPAddress, SessionGeneration generation,
                                     int attempt);

    // A link port of the session's side is held by another program: no session, or its end.
    void refuseHeldLinkPort(const std::string& text);
    void handleHeldLinkPort(SessionGeneration generation, const std::string& text);

    // Lost controller: checks every second until the peer is back, the video is connected for
    // good, or it has been down for lostPeerVideoDownSeconds.
    void watchLostController(const DiscoveredPeerSnapshot& peer, SessionGeneration generation,
                             uint64_t serial, std::optional<double> videoDownSinceUptime);

  public:
    DiscoveryControlMessage makeRemoteHealthMessage(bool locked, const std::string& processRole) const {
        return desktopState_->makeRemoteHealthMessage(locked, processRole);
    }

  private:
    std::weak_ptr<RuntimeStore> runtimeStore_;
    PeerIdentity localIdentity_;
    std::shared_ptr<SessionControlChannel> controlService_;
    std::shared_ptr<LinkPeerAdmission> peerAdmission_;
    std::shared_ptr<ControlMessageForwarder> messageForwarder_;
    SessionReconnectScheduler reconnectScheduler_;
    std::shared_ptr<SessionPipelineCoordinator> pipelineCoordinator_;
    SessionChannelControls channelControls_;
    bool started_ = false;
    bool requestInProgress_ = false;
    std::optional<std::string> activePeerID_;
    std::optional<std::string> activePeerIPAddress_;
    ControllerVideoRequest remoteControllerVideoRequest_ = defaultRemoteVideoRequest();
    std::function<void()> controlledConnectedHandler_;
    uint64_t sessionSerial_ = 0;
    double sessionStartedUptime_ = 0;
    uint64_t disconnectSerial_ = 0;
    uint64_t peerStopSerial_ = 0;
    std::optional<TimerHandle> pendingPeerStopTask_;
    uint64_t lostControllerWatchSerial_ = 0;
    uint64_t controlTraceSerial_ = 0;
    std::shared_ptr<DesktopStateAnnouncer> desktopState_;
    std::shared_ptr<VideoQualityNegotiator> quality_;
    std::shared_ptr<LinkPortGuard> portGuard_;
    std::function<std::string()> displayTopology_;
};

// Any state but IDLE, DISCOVERING, PEER_FOUND and ERROR.
bool isActiveSessionState(SessionState state);

}  // namespace kavro
