// The controlled side's video host: one per pipeline process, made by the
// composition root with the runtime store and kept for the life of the
// process. Main thread only. It runs at most one pipeline at a time, tagged
// with its session generation and an epoch that every stop increases: the
// sender connects first; once connected a screen source starts (the live
// capture, or at the login window the snapshot source); the source's size
// configures the encoder (H.264 or four-tile); captured frames go to the
// encoder and encoded frames to the sender on the services' own queues; the
// first frame sent is reported through firstFrameHandler. It publishes the
// video status, permission and send metrics into the store, drops every
// callback of an older pipeline, recovers from failures (reconnect back-off,
// watchdogs, HDR guard, backend switch, display topology changes) and keeps
// diagnostic traces. Services report through a forwarder that holds the
// controller weakly; timers and tasks hold it weakly too.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/Executor.h"
#include "base/Observable.h"
#include "model/DisplayFingerprint.h"
#include "model/LinkPorts.h"
#include "model/PeerIdentity.h"
#include "model/RuntimeSnapshot.h"
#include "platform/DisplayHDR.h"
#include "platform/DisplayRuntimeLibrary.h"
#include "platform/Displays.h"
#include "platform/H264Compression.h"
#include "platform/LoginWindowImages.h"
#include "platform/ScreenCapture.h"
#include "platform/ScreenLock.h"
#include "runtime/RuntimeStore.h"
#include "startup/ProcessRole.h"
#include "video_send/ControlledVideoRecoveryState.h"
#include "video_send/ControlledVideoTrace.h"
#include "video_send/DisplayHDRGuard.h"
#include "video_send/DisplayTopologyWatch.h"
#include "video_send/H264Encoder.h"
#include "video_send/LegacyDisplayStreamCaptureService.h"
#include "video_send/MF444Encoder.h"
#include "video_send/ScreenCaptureTypes.h"
#include "video_send/VideoSendMetricsAccumulator.h"
#include "video_send/VideoSenderService.h"

namespace kavro {

// The pipeline epoch as the capture, encoder and sender queues read it.
class ControlledVideoEpochGate {
  public:
    uint64_t activeEpoch() const {
        std::lock_guard lock(lock_);
        return activeEpoch_;
    }
    void setActiveEpoch(uint64_t epoch) {
        std::lock_guard lock(lock_);
        activeEpoch_ = epoch;
    }

  private:
    mutable std::mutex lock_;
    uint64_t activeEpoch_ = 0;
};

class ControlledVideoSessionController;

// Held strongly by the services' event closures; reaches the controller weakly.
class ControlledVideoEventForwarder {
  public:
    std::weak_ptr<ControlledVideoSessionController> target;
};

class ControlledVideoSessionController
    : public std::enable_shared_from_this<ControlledVideoSessionController> {
  public:
    using FirstFrameHandler = std::function<void(SessionGeneration)>;

    // The operating system it reaches: the displays, their HDR state and the capture access it
    // checks itself; the rest only through the services create() makes when Services gives none
    // (the live capture, the login-window snapshots, the legacy display stream, the H.264 encoder).
    struct Platform {
        std::shared_ptr<const platform::DisplayServices> displays;
        std::shared_ptr<platform::DisplayHDRServices> displayHDR;
        std::shared_ptr<platform::ScreenCaptureBackend> screenCapture;
        std::shared_ptr<const platform::ScreenLockState> screenLock;
        std::shared_ptr<platform::LoginWindowImageSource> loginWindowImages;
        std::shared_ptr<const platform::DisplayRuntimeLibrary> displayRuntime;
        std::shared_ptr<platform::H264CompressionFactory> h264Compression;
    };

    // Every service is made by create() from the platform's members above unless given here.
    struct Services {
        std::shared_ptr<ScreenCaptureSource> captureService;
        std::shared_ptr<LegacyDisplayStreamCaptureService> legacyCaptureService;
        std::shared_ptr<ScreenCaptureSource> loginSnapshotCaptureService;
        std::shared_ptr<H264FrameEncoder> encoder;
        std::shared_ptr<FourTileFrameEncoder> mf444Encoder;
        std::shared_ptr<VideoFrameSender> sender;
        std::shared_ptr<VideoSendMetricsAccumulator> metrics;
        std::function<ProcessRole()> processRole;  // default: currentProcessRole
    };

    static std::shared_ptr<ControlledVideoSessionController> create(
        std::shared_ptr<RuntimeStore> runtimeStore, Platform platform, Services services = {});

    // Set by the composition root; receives the generation of each pipeline's first frame sent.
    FirstFrameHandler firstFrameHandler;

    void start(std::string peerIPAddress, std::string localIPAddress, uint16_t port,
               ControllerVideoRequest request, SessionGeneration generation);
    void stop(bool resetStatus);
    void applyControllerVisibility(bool hidden, uint64_t viewSequence, SessionGeneration generation);
    bool acceptsRestartRequest(SessionGeneration generation);

    std::string diagnosticSummary(SessionGeneration generation);
    void armDiagnosticTrace(const std::string& reason, double durationSeconds);
    void traceControlRequest(const ControllerVideoRequest& request, SessionGeneration generation,
                             const std::string& transport, uint64_t serial);
    void traceControlStop(SessionGeneration generation, const std::string& transport, uint64_t serial);
    void traceVisibility(bool hidden, uint64_t viewSequence, SessionGeneration generation, uint64_t serial);

    // For the composition root's and the tests' eyes.
    std::optional<SessionGeneration> activeGeneration() const { return activeGeneration_; }
    uint64_t pipelineEpoch() const { return pipelineEpoch_; }
    bool pipelineSuspended() const { return pipelineSuspended_; }
    // Suspended until the desktop grants the capture (its dialog); the grant starts it at once.
    bool waitingForCaptureGrant() const { return waitingForCaptureGrant_; }
    bool hdrGuardInProgress() const { return hdrGuardInProgress_; }
    VideoCodecMode activeCodec() const { return activeCodec_; }
    int64_t effectiveFPS() const { return effectiveFPS_; }
    int64_t effectiveBitrate() const { return effectiveBitrate_; }
    int64_t reconnectAttempt() const { return recovery_.reconnectAttempt; }
    bool protectsAutomaticRecovery() const { return recovery_.protectAutomaticRecoveryFromDuplicateRequest; }
    bool hasPendingReconnect() const { return recovery_.reconnectTask.has_value(); }
    double diagnosticTraceDeadlineUptime() const { return trace_->deadlineUptime(); }
    const std::string& diagnosticTraceReason() const { return trace_->reason(); }
    const std::optional<MacDisplayFingerprint>& topologyFingerprint() const { return topology_.baseline(); }

    // Bit rate for a stream size: at least 25 Mbit/s, 40 from 2560x1440, 80 above six megapixels, at most 80.
    static int64_t selectedVideoBitrate(int64_t requested, int64_t width, int64_t height);

    // Service events, as the forwarder delivers them on the main thread.
    void handleSenderEvent(const VideoSenderEvent& event, SessionGeneration generation, uint64_t epoch);
    void handleCaptureEvent(const ScreenCaptureEvent& event, SessionGeneration generation, uint64_t epoch);
    void handleEncoderEvent(const VideoEncoderEvent& event, SessionGeneration generation, uint64_t epoch);

  private:
    ControlledVideoSessionController(std::shared_ptr<RuntimeStore> runtimeStore, Platform platform,
                                     Services services);

    double now() const { return mainExecutor().clock().uptime(); }
    bool isLoginWindowRole() const;
    std::string roleName() const;
    // Logs and refuses an event of an older epoch or generation.
    bool acceptsServiceEvent(const char* service, SessionGeneration generation, uint64_t epoch);
    bool isEpochCurrent(uint64_t epoch) const;
    bool isCurrentGeneration(SessionGeneration generation) const;
    void updateStatus(VideoState video, ChannelState channel, const std::string& message);
    // The controller as the status texts name it.
    std::string peerLabel() const;
    static void cancelTask(std::optional<TimerHandle>& task) { ControlledVideoRecoveryState::cancel(task); }

    void beginPipeline(const std::string& peerIPAddress, const std::string& localIPAddress, uint16_t port,
                       const ControllerVideoRequest& request, SessionGeneration generation, uint64_t epoch);
    void startCaptureBackend(SessionGeneration generation, uint64_t epoch);
    void configureEncoder(int64_t streamWidth, int64_t streamHeight, SessionGeneration generation,
                          uint64_t epoch);
    void publishMetrics();
    void stopCaptureSources();
    void stopEncoders();
    ScreenCaptureSource::FrameHandler makeCaptureFrameHandler(uint64_t epoch);
    ScreenCaptureSource::EventHandler makeCaptureEventHandler(uint64_t epoch);

    // Recovery.
    bool checkScreenRecordingPermission(SessionGeneration generation);
    // The permission's missing state: the store says so (permission, video, message, channel) and
    // the pipeline waits for the grant.
    void waitForCaptureGrant(SessionGeneration generation);
    // The desktop's grant may have changed (its dialog was answered, its share ended).
    void handleCaptureAccessChanged();
    // From the permission on: the HDR guard, then the pipeline.
    void beginAfterPermission(const std::string& peerIPAddress, const std::string& localIPAddress,
                              uint16_t port, const ControllerVideoRequest& request,
                              SessionGeneration generation, uint64_t epoch);
    void runStartGuard(std::string peerIPAddress, std::string localIPAddress, uint16_t port,
                       ControllerVideoRequest request, SessionGeneration generation, uint64_t epoch);
    void waitForManualSDR(std::string peerIPAddress, std::string localIPAddress, uint16_t port,
                          ControllerVideoRequest request, SessionGeneration generation, uint64_t epoch);
    bool manualSDRWaitContinues(SessionGeneration generation, uint64_t epoch) const;
    void restartAfterHDRGuard(SessionGeneration generation, uint64_t epoch);
    void beginHDRRestart(SessionGeneration generation, uint64_t epoch);
    void switchToLoginWindowSnapshot(SessionGeneration generation, uint64_t epoch, const std::string& reason);
    void armLoginWindowCaptureFallback(SessionGeneration generation, uint64_t epoch);
    void armFirstFrameWatchdog(SessionGeneration generation, uint64_t epoch);
    void firstFrameWatchdogFired(SessionGeneration generation, uint64_t epoch, int64_t timeoutMs);
    void handleSenderFailure(const VideoSenderEvent& event, SessionGeneration generation, uint64_t epoch);
    void handleCaptureError(const std::string& message, SessionGeneration generation, uint64_t epoch);
    void suspendPipeline(const std::string& message, SessionGeneration generation, uint64_t epoch);
    void scheduleReconnect(const std::string& reason, SessionGeneration generation, uint64_t epoch);
    void checkTopology();
    void restartForTopologyChange(SessionGeneration generation);

    std::weak_ptr<RuntimeStore> runtimeStore_;
    const std::shared_ptr<const platform::DisplayServices> displays_;
    const std::shared_ptr<platform::DisplayHDRServices> displayHDR_;
    const std::shared_ptr<platform::ScreenCaptureBackend> screenCapture_;
    std::shared_ptr<ScreenCaptureSource> captureService_;
    std::shared_ptr<LegacyDisplayStreamCaptureService> legacyCaptureService_;
    std::shared_ptr<ScreenCaptureSource> loginSnapshotCaptureService_;
    std::shared_ptr<H264FrameEncoder> encoder_;
    std::shared_ptr<FourTileFrameEncoder> mf444Encoder_;
    std::shared_ptr<VideoFrameSender> sender_;
    std::shared_ptr<VideoSendMetricsAccumulator> metrics_;
    std::shared_ptr<ControlledVideoEventForwarder> forwarder_;
    std::function<ProcessRole()> processRole_;
    std::optional<TimerHandle> metricsTimer_;
    std::optional<TimerHandle> topologyTimer_;
    std::optional<SessionGeneration> activeGeneration_;
    std::optional<std::string> peerIPAddress_;
    std::optional<std::string> localIPAddress_;
    ControllerVideoRequest request_;
    int64_t effectiveFPS_ = 30;
    int64_t effectiveBitrate_ = 25000000;
    int64_t streamWidth_ = 0;
    int64_t streamHeight_ = 0;
    int64_t desktopWidth_ = 0;
    int64_t desktopHeight_ = 0;
    DisplayTopologyWatch topology_;
    bool permissionRequestedThisLaunch_ = false;
    bool pipelineSuspended_ = false;
    bool waitingForCaptureGrant_ = false;
    Subscription captureAccessSubscription_;
    bool senderConnected_ = false;
    bool captureStarted_ = false;
    bool encoderStarted_ = false;
    bool firstFrameSent_ = false;
    VideoCodecMode activeCodec_ = VideoCodecMode::h264;
    double pipelineStartUptime_ = 0;
    bool controllerHidden_ = false;
    uint64_t lastVisibilitySequence_ = 0;
    bool hdrGuardInProgress_ = false;
    // A source-buffer HDR report already led to one guard-approved capture restart in this pipeline.
    bool hdrRestartedAfterReadyGuard_ = false;
    ControlledVideoRecoveryState recovery_;
    uint16_t activeVideoPort_ = ports::video;
    uint64_t pipelineEpoch_ = 0;
    std::shared_ptr<ControlledVideoEpochGate> epochGate_;
    std::shared_ptr<ControlledVideoTrace> trace_;
    std::string lastSenderEvent_ = "none";
    std::string lastCaptureEvent_ = "none";
    std::string lastEncoderEvent_ = "none";
    double lastFirstFrameUptime_ = 0;
};

// The controller's request before any start and after every stop.
ControllerVideoRequest defaultControlledVideoRequest();

}  // namespace kavro
