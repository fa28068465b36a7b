#include "video_send/ControlledVideoSessionController.h"

#include <algorithm>

#include "base/Text.h"
#include "platform/Displays.h"
#include "platform/SystemVersion.h"
#include "runtime/Logger.h"
#include "video_send/LoginWindowSnapshotCaptureService.h"
#include "video_send/ScreenCaptureService.h"

namespace kavro {

namespace {

std::string g(SessionGeneration generation) {
    return std::to_string(generation.rawValue);
}

std::string sizeText(int64_t width, int64_t height) {
    return std::to_string(width) + "x" + std::to_string(height);
}

}  // namespace

ControllerVideoRequest defaultControlledVideoRequest() {
    ControllerVideoRequest request;
    request.width = 0;
    request.height = 0;
    request.fps = 30;
    request.bitrate = 80000000;
    request.videoQuality = VideoQualityMode::standard;
    request.qualitySequence = 0;
    request.controllerSupportsMF444 = false;
    return request;
}

std::shared_ptr<ControlledVideoSessionController> ControlledVideoSessionController::create(
    std::shared_ptr<RuntimeStore> runtimeStore, Services services) {
    std::shared_ptr<ControlledVideoSessionController> controller(
        new ControlledVideoSessionController(std::move(runtimeStore), std::move(services)));
    controller->forwarder_->target = controller;
    return controller;
}

ControlledVideoSessionController::ControlledVideoSessionController(std::shared_ptr<RuntimeStore> runtimeStore,
                                                                   Services services)
    : runtimeStore_(runtimeStore),
      captureService_(services.captureService ? services.captureService : ScreenCaptureService::create()),
      legacyCaptureService_(services.legacyCaptureService
                                ? services.legacyCaptureService
                                : std::make_shared<LegacyDisplayStreamCaptureService>()),
      loginSnapshotCaptureService_(services.loginSnapshotCaptureService
                                       ? services.loginSnapshotCaptureService
                                       : LoginWindowSnapshotCaptureService::create()),
      encoder_(services.encoder ? services.encoder : H264Encoder::create()),
      mf444Encoder_(services.mf444Encoder ? services.mf444Encoder : MF444Encoder::create()),
      sender_(services.sender ? services.sender : VideoSenderService::create()),
      metrics_(services.metrics ? services.metrics : std::make_shared<VideoSendMetricsAccumulator>()),
      forwarder_(std::make_shared<ControlledVideoEventForwarder>()),
      processRole_(services.processRole ? services.processRole : [] { return currentProcessRole(); }),
      request_(defaultControlledVideoRequest()),
      epochGate_(std::make_shared<ControlledVideoEpochGate>()) {}

bool ControlledVideoSessionController::isLoginWindowRole() const {
    const auto role = processRole_();
    return role == ProcessRole::loginWindowHelper || role == ProcessRole::loginWindowGraphicsOwner;
}

std::string ControlledVideoSessionController::roleName() const {
    return std::string(processRoleName(processRole_()));
}

bool ControlledVideoSessionController::acceptsServiceEvent(const char* service, SessionGeneration generation,
                                                           uint64_t epoch) {
    if (isEpochCurrent(epoch) && isCurrentGeneration(generation)) return true;
    logInfo("VIDEO][EPOCH", std::string("ignored stale ") + service + " event generation=" + g(generation) +
                                " event_epoch=" + std::to_string(epoch) +
                                " active_epoch=" + std::to_string(pipelineEpoch_));
    return false;
}

bool ControlledVideoSessionController::isEpochCurrent(uint64_t epoch) const {
    return epoch == pipelineEpoch_ && epoch == epochGate_->activeEpoch();
}

bool ControlledVideoSessionController::isCurrentGeneration(SessionGeneration generation) const {
    auto store = runtimeStore_.lock();
    if (!store) return false;
    const auto& snapshot = store->snapshot();
    return snapshot.generation == generation && activeGeneration_ && *activeGeneration_ == generation &&
           snapshot.role == SessionRole::controlled;
}

void ControlledVideoSessionController::updateStatus(VideoState video, ChannelState channel,
                                                    const std::string& message) {
    auto store = runtimeStore_.lock();
    if (!store) return;
    store->set(&RuntimeSnapshot::video, video);
    auto network = store->snapshot().network;
    network.video = channel;
    store->apply(RuntimeUpdate::network(network));
    store->apply(RuntimeUpdate::message(message));
}

void ControlledVideoSessionController::cancelTask(std::optional<TimerHandle>& task) {
    if (task) task->cancel();
    task.reset();
}

int64_t ControlledVideoSessionController::selectedVideoBitrate(int64_t requested, int64_t width,
                                                               int64_t height) {
    const int64_t pixels =
        std::max<int64_t>(width < 2 ? 1 : width, 1) * std::max<int64_t>(height < 2 ? 1 : height, 1);
    const int64_t floor = pixels > 5999999 ? 80000000 : pixels >= 3686400 ? 40000000 : 25000000;
    const int64_t chosen = requested <= 0 ? floor : std::max(requested, floor);
    return std::min<int64_t>(chosen, 80000000);
}

void ControlledVideoSessionController::start(std::string peerIPAddress, std::string localIPAddress,
                                             uint16_t port, ControllerVideoRequest request,
                                             SessionGeneration generation) {
    stop(true);
    const uint64_t epoch = pipelineEpoch_;
    if (!startsWith(peerIPAddress, "10.") || !startsWith(localIPAddress, "10.")) return;

    cancelTask(reconnectTask_);
    cancelTask(firstFrameWatchdogTask_);
    cancelTask(loginWindowCaptureFallbackTask_);
    loginWindowUsingLegacyCapture_ = false;
    loginWindowLegacyRestartCount_ = 0;
    reconnectAttempt_ = 0;
    protectAutomaticRecoveryFromDuplicateRequest_ = false;

    activeGeneration_ = generation;
    peerIPAddress_ = peerIPAddress;
    localIPAddress_ = localIPAddress;
    activeVideoPort_ = port;
    request_ = request;
    activeCodec_ = request.videoQuality == VideoQualityMode::ultra && request.controllerSupportsMF444
                       ? VideoCodecMode::mjpeg444FourTile
                       : VideoCodecMode::h264;
    if (activeCodec_ == VideoCodecMode::mjpeg444FourTile && isLoginWindowRole()) {
        activeCodec_ = VideoCodecMode::h264;
        logInfo("VIDEO][CAPTURE][SELECT",
                "generation=" + g(generation) +
                    " backend=ScreenCaptureKit codec=H264 reason=loginwindow-fallback-compatible");
    }
    effectiveFPS_ = request.fps >= 1 && request.fps <= 29 ? request.fps : 30;
    const int64_t targetWidth = request.width >= 1 && request.width <= 3839 ? request.width : 3840;
    const int64_t targetHeight = request.height >= 1 && request.height <= 2159 ? request.height : 2160;
    const auto geometry = platform::displayGeometry(platform::mainDisplayID());
    const auto startupSize =
        fittedCaptureSize(geometry.pixelWidth, geometry.pixelHeight, targetWidth, targetHeight);
    effectiveBitrate_ = selectedVideoBitrate(request.bitrate, startupSize.width, startupSize.height);

    topologyFingerprint_ = platform::currentDisplayFingerprint();
    topologyCandidate_.reset();
    topologyCandidateCount_ = 0;

    pipelineSuspended_ = senderConnected_ = captureStarted_ = encoderStarted_ = firstFrameSent_ = false;
    hdrRestartedAfterReadyGuard_ = false;
    lastSenderEvent_ = lastCaptureEvent_ = lastEncoderEvent_ = "none";
    lastFirstFrameUptime_ = 0;
    pipelineStartUptime_ = now();
    controllerHidden_ = false;
    lastVisibilitySequence_ = 0;

    metrics_->reset(generation);
    armDiagnosticTrace("controlled-session-start", 20);

    if (!checkScreenRecordingPermission(generation)) {
        pipelineSuspended_ = true;
        return;
    }
    hdrGuardInProgress_ = true;
    updateStatus(VideoState::waiting, ChannelState::connecting, "Checking Mac display HDR state...");
    std::weak_ptr<ControlledVideoSessionController> weak = weak_from_this();
    mainExecutor().post([weak, peerIPAddress, localIPAddress, port, request, generation, epoch] {
        if (auto self = weak.lock())
            self->runStartGuard(peerIPAddress, localIPAddress, port, request, generation, epoch);
    });
}

void ControlledVideoSessionController::beginPipeline(const std::string& peerIPAddress,
                                                     const std::string& localIPAddress, uint16_t port,
                                                     const ControllerVideoRequest& request,
                                                     SessionGeneration generation, uint64_t epoch) {
    if (!isEpochCurrent(epoch) || !isCurrentGeneration(generation)) return;
    hdrGuardInProgress_ = false;
    pipelineSuspended_ = false;
    pipelineStartUptime_ = now();

    std::weak_ptr<ControlledVideoSessionController> weak = weak_from_this();
    cancelTask(metricsTimer_);
    metricsTimer_ = mainExecutor().postRepeating(0.5, [weak] {
        mainExecutor().post([weak] {
            if (auto self = weak.lock()) self->publishMetrics();
        });
    });
    cancelTask(topologyTimer_);
    topologyTimer_ = mainExecutor().postRepeating(0.5, [weak] {
        mainExecutor().post([weak] {
            if (auto self = weak.lock()) self->checkTopology();
        });
    });

    updateStatus(VideoState::waiting, ChannelState::connecting, "Connecting Mac video sender to Windows...");
    sender_->start(
        VideoSenderConfiguration{localIPAddress, peerIPAddress, port, generation},
        [forwarder = forwarder_, epoch](const VideoSenderEvent& event, SessionGeneration eventGeneration) {
            std::weak_ptr<ControlledVideoEventForwarder> weakForwarder = forwarder;
            mainExecutor().post([weakForwarder, event, eventGeneration, epoch] {
                auto forwarder = weakForwarder.lock();
                if (!forwarder) return;
                if (auto target = forwarder->target.lock()) {
                    target->handleSenderEvent(event, eventGeneration, epoch);
                }
            });
        });
    logInfo("VIDEO][HOST",
            "controlled pipeline begin generation=" + g(generation) + " peer=" + peerIPAddress + ":" +
                std::to_string(port) + " request=" + sizeText(request.width, request.height) +
                " fps=" + std::to_string(effectiveFPS_) + " bitrate=" + std::to_string(effectiveBitrate_) +
                " codec=" + logName(activeCodec_) + " topology=" +
                (topologyFingerprint_ ? topologyFingerprint_->description() : std::string("-")) +
                " hdr_guard=SDR_READY latency_policy=NO_TCP_BACKLOG");
}

void ControlledVideoSessionController::handleSenderEvent(const VideoSenderEvent& event,
                                                         SessionGeneration generation, uint64_t epoch) {
    if (!acceptsServiceEvent("sender", generation, epoch)) return;
    using Kind = VideoSenderEvent::Kind;
    switch (event.kind) {
        case Kind::connecting:
            lastSenderEvent_ = "connecting";
            updateStatus(VideoState::waiting, ChannelState::connecting,
                         "Connecting to Windows video receiver...");
            break;
        case Kind::connected:
            lastSenderEvent_ = "connected";
            senderConnected_ = true;
            updateStatus(VideoState::waiting, ChannelState::connecting,
                         "Windows video receiver connected; starting Mac capture.");
            if (isLoginWindowRole()) {
                logInfo("VIDEO][CAPTURE][SELECT",
                        "generation=" + g(generation) + " role=" + roleName() +
                            " backend=LoginWindowSnapshot reason=graphics-session-proven-image-ready");
            }
            startCaptureBackend(generation, epoch);
            if (isLoginWindowRole()) {
                armLoginWindowCaptureFallback(generation, epoch);
                armFirstFrameWatchdog(generation, epoch);
            }
            logInfo("VIDEO][SEND", "connected generation=" + g(generation) +
                                       " peer=" + peerIPAddress_.value_or("-") +
                                       " reconnect_attempt=" + std::to_string(reconnectAttempt_));
            break;
        case Kind::firstFrameSent:
            lastSenderEvent_ = "first-frame";
            lastFirstFrameUptime_ = now();
            armDiagnosticTrace("first-frame", 12);
            cancelTask(firstFrameWatchdogTask_);
            cancelTask(loginWindowCaptureFallbackTask_);
            cancelTask(reconnectTask_);
            reconnectAttempt_ = 0;
            loginWindowLegacyRestartCount_ = 0;
            protectAutomaticRecoveryFromDuplicateRequest_ = false;
            firstFrameSent_ = true;
            updateStatus(VideoState::sending, ChannelState::connected, "Sending Mac desktop video.");
            if (firstFrameHandler) firstFrameHandler(generation);
            logInfo("VIDEO][SEND", "first frame sent generation=" + g(generation));
            break;
        case Kind::stopped:
            lastSenderEvent_ = "stopped";
            break;
        case Kind::peerClosed:
        case Kind::error:
            handleSenderFailure(event, generation, epoch);
            break;
    }
}

ScreenCaptureSource::FrameHandler ControlledVideoSessionController::makeCaptureFrameHandler(uint64_t epoch) {
    return [gate = epochGate_, epoch, metrics = metrics_, codec = activeCodec_, encoder = encoder_,
            mf444Encoder = mf444Encoder_](const CapturedScreenFrame& frame) {
        if (gate->activeEpoch() != epoch) return;
        if (!frame.isHeartbeat) metrics->recordCaptured(frame);
        if (codec == VideoCodecMode::mjpeg444FourTile) {
            mf444Encoder->submit(frame);
        } else {
            encoder->submit(frame);
        }
    };
}

ScreenCaptureSource::EventHandler ControlledVideoSessionController::makeCaptureEventHandler(uint64_t epoch) {
    return [forwarder = forwarder_, epoch](const ScreenCaptureEvent& event, SessionGeneration generation) {
        std::weak_ptr<ControlledVideoEventForwarder> weakForwarder = forwarder;
        mainExecutor().post([weakForwarder, event, generation, epoch] {
            auto forwarder = weakForwarder.lock();
            if (!forwarder) return;
            if (auto target = forwarder->target.lock()) target->handleCaptureEvent(event, generation, epoch);
        });
    };
}

void ControlledVideoSessionController::startCaptureBackend(SessionGeneration generation, uint64_t epoch) {
    if (!isEpochCurrent(epoch) || !isCurrentGeneration(generation) || !senderConnected_) return;
    ScreenCaptureConfiguration configuration;
    configuration.requestedWidth = request_.width;
    configuration.requestedHeight = request_.height;
    configuration.fps = effectiveFPS_;
    configuration.initiallyHidden = controllerHidden_;
    configuration.viewSequence = lastVisibilitySequence_;
    configuration.generation = generation;
    configuration.codec = activeCodec_;
    const bool snapshot = isLoginWindowRole() && loginWindowUsingLegacyCapture_;
    logInfo("VIDEO][CAPTURE][SELECT", "generation=" + g(generation) + " role=" + roleName() +
                                          " os=" + platform::operatingSystemVersionString() +
                                          (snapshot ? " backend=LoginWindowSnapshot reason=sck-fallback-only"
                                                    : " backend=ScreenCaptureKit reason=preferred"));
    auto& source = snapshot ? loginSnapshotCaptureService_ : captureService_;
    source->start(configuration, makeCaptureFrameHandler(epoch), makeCaptureEventHandler(epoch));
}

void ControlledVideoSessionController::handleCaptureEvent(const ScreenCaptureEvent& event,
                                                          SessionGeneration generation, uint64_t epoch) {
    if (!acceptsServiceEvent("capture", generation, epoch)) return;
    using Kind = ScreenCaptureEvent::Kind;
    switch (event.kind) {
        case Kind::prepared: {
            lastCaptureEvent_ = "prepared-" + sizeText(event.streamWidth, event.streamHeight);
            streamWidth_ = event.streamWidth;
            streamHeight_ = event.streamHeight;
            desktopWidth_ = event.desktopWidth;
            desktopHeight_ = event.desktopHeight;
            effectiveBitrate_ = selectedVideoBitrate(request_.bitrate, event.streamWidth, event.streamHeight);
            logInfo("VIDEO][BITRATE",
                    "generation=" + g(generation) + " request=" + std::to_string(request_.bitrate) +
                        " stream=" + sizeText(event.streamWidth, event.streamHeight) + " selected=" +
                        std::to_string(effectiveBitrate_) + " policy=1080p25m-1440p40m-6mp80m");
            configureEncoder(event.streamWidth, event.streamHeight, generation, epoch);
            const auto sizes = " stream=" + sizeText(event.streamWidth, event.streamHeight) +
                               " desktop=" + sizeText(event.desktopWidth, event.desktopHeight);
            logInfo("VIDEO][CAPTURE", "prepared generation=" + g(generation) + sizes);
            if (isLoginWindowRole()) {
                logInfo("STARTUP][LOGIN_DIAG",
                        "stage=LOGIN:S09_CAPTURE_PREPARED generation=" + g(generation) + sizes);
            }
            break;
        }
        case Kind::started:
            lastCaptureEvent_ = "started";
            captureStarted_ = true;
            logInfo("VIDEO][CAPTURE", "started generation=" + g(generation));
            if (isLoginWindowRole()) {
                logInfo("STARTUP][LOGIN_DIAG", "stage=LOGIN:S09_CAPTURE_STARTED generation=" + g(generation));
            }
            break;
        case Kind::stopped:
            lastCaptureEvent_ = "stopped";
            captureStarted_ = false;
            break;
        case Kind::hdrDetected:
            lastCaptureEvent_ = "hdr:" + event.message;
            if (hdrRestartedAfterReadyGuard_) {
                // The guard already found the display SDR once and capture was restarted for it:
                // restarting again would loop, so the frames after the dropped first one flow on.
                logMessage("WARN", "DISPLAY][HDR_GUARD",
                           "generation=" + g(generation) + " source-buffer-hdr=1 detail=" + event.message +
                               " action=keep-capture-after-sdr-guard");
                break;
            }
            captureStarted_ = false;
            encoderStarted_ = false;
            hdrGuardInProgress_ = true;
            stopCaptureSources();
            stopEncoders();
            updateStatus(VideoState::waiting, ChannelState::connecting,
                         "HDR detected. Switching the Mac display to SDR...");
            logMessage("WARN", "DISPLAY][HDR_GUARD",
                       "generation=" + g(generation) + " source-buffer-hdr=1 detail=" + event.message);
            restartAfterHDRGuard(generation, epoch);
            break;
        case Kind::error:
            handleCaptureError(event.message, generation, epoch);
            break;
    }
}

void ControlledVideoSessionController::configureEncoder(int64_t streamWidth, int64_t streamHeight,
                                                        SessionGeneration generation, uint64_t epoch) {
    if (!isEpochCurrent(epoch) || !isCurrentGeneration(generation) || !senderConnected_) return;
    if (activeCodec_ == VideoCodecMode::h264) {
        mf444Encoder_->stop();
        VideoEncoderConfiguration configuration;
        configuration.width = streamWidth;
        configuration.height = streamHeight;
        configuration.fps = effectiveFPS_;
        configuration.bitrate = effectiveBitrate_;
        configuration.desktopWidth = desktopWidth_;
        configuration.desktopHeight = desktopHeight_;
        configuration.inputPixelFormat =
            isLoginWindowRole() && loginWindowUsingLegacyCapture_ ? pixelFormatBGRA : pixelFormat420f;
        configuration.generation = generation;
        encoder_->configure(
            configuration,
            [gate = epochGate_, epoch, metrics = metrics_, sender = sender_](const EncodedH264Frame& frame) {
                if (gate->activeEpoch() != epoch) return;
                metrics->recordEncoded(frame);
                const auto result = sender->send(frame, frame.desktopWidth, frame.desktopHeight);
                if (result.success) metrics->recordSent(frame.generation, result.bytes);
            },
            [forwarder = forwarder_, epoch](const VideoEncoderEvent& event,
                                            SessionGeneration eventGeneration) {
                std::weak_ptr<ControlledVideoEventForwarder> weakForwarder = forwarder;
                mainExecutor().post([weakForwarder, event, eventGeneration, epoch] {
                    auto forwarder = weakForwarder.lock();
                    if (!forwarder) return;
                    if (auto target = forwarder->target.lock()) {
                        target->handleEncoderEvent(event, eventGeneration, epoch);
                    }
                });
            });
        return;
    }
    encoder_->stop();
    mf444Encoder_->configure(generation, [gate = epochGate_, epoch, metrics = metrics_,
                                          sender = sender_](const EncodedMF444Frame& frame) {
        if (gate->activeEpoch() != epoch) return;
        if (!frame.isHeartbeat) metrics->recordEncoded(frame);
        const auto result = sender->send(frame);
        if (result.success) metrics->recordSent(frame.generation, result.bytes);
    });
    encoderStarted_ = true;
    lastEncoderEvent_ = "configured-ultra-" + sizeText(streamWidth, streamHeight);
    logInfo("VIDEO][ULTRA][HOST", "pipeline ready generation=" + g(generation) +
                                      " size=" + sizeText(streamWidth, streamHeight) +
                                      " fps=" + std::to_string(effectiveFPS_));
}

void ControlledVideoSessionController::handleEncoderEvent(const VideoEncoderEvent& event,
                                                          SessionGeneration generation, uint64_t epoch) {
    if (!acceptsServiceEvent("encoder", generation, epoch)) return;
    using Kind = VideoEncoderEvent::Kind;
    switch (event.kind) {
        case Kind::configured:
            lastEncoderEvent_ =
                "configured-" + sizeText(event.width, event.height) + "@" + std::to_string(event.fps);
            encoderStarted_ = true;
            logInfo("VIDEO][ENCODE",
                    "configured generation=" + g(generation) +
                        " size=" + sizeText(event.width, event.height) + " fps=" + std::to_string(event.fps) +
                        " bitrate=" + std::to_string(event.bitrate) + " format=H264/NV12/SDR/BT709");
            break;
        case Kind::stopped:
            lastEncoderEvent_ = "stopped";
            encoderStarted_ = false;
            break;
        case Kind::error:
            lastEncoderEvent_ = "error:" + event.message;
            armDiagnosticTrace("encoder-error", 18);
            encoderStarted_ = false;
            suspendPipeline(event.message, generation, epoch);
            logMessage("ERROR", "VIDEO][ENCODE", "generation=" + g(generation) + " " + event.message);
            if (isLoginWindowRole()) {
                logMessage("ERROR", "STARTUP][LOGIN_DIAG",
                           "stage=LOGIN:E06 encoder-failed generation=" + g(generation) +
                               " message=" + event.message);
            }
            break;
    }
}

void ControlledVideoSessionController::publishMetrics() {
    if (!activeGeneration_ || !isCurrentGeneration(*activeGeneration_)) return;
    auto store = runtimeStore_.lock();
    if (!store) return;
    const auto interval = metrics_->takeInterval();
    store->mutate([&](RuntimeSnapshot& snapshot) {
        auto& m = snapshot.videoMetrics;
        m.capturedFrames = interval.capturedFrames;
        m.encodedFrames = interval.encodedFrames;
        m.sentFrames = interval.sentFrames;
        m.captureFPS = interval.captureFPS;
        m.encodeFPS = interval.encodeFPS;
        m.sendFPS = interval.sendFPS;
        m.transmitMbps = interval.transmitMbps;
        m.streamWidth = interval.streamWidth;
        m.streamHeight = interval.streamHeight;
        m.desktopWidth = interval.desktopWidth;
        m.desktopHeight = interval.desktopHeight;
    });
}

void ControlledVideoSessionController::stopCaptureSources() {
    captureService_->stop();
    legacyCaptureService_->stop();
    loginSnapshotCaptureService_->stop();
}

void ControlledVideoSessionController::stopEncoders() {
    encoder_->stop();
    mf444Encoder_->stop();
}

void ControlledVideoSessionController::stop(bool resetStatus) {
    if (activeGeneration_)
        logInfo("VIDEO][TRACE", "event=stop-begin " + diagnosticSummary(*activeGeneration_));
    cancelTask(diagnosticTraceTimer_);
    diagnosticTraceDeadlineUptime_ = 0;
    ++pipelineEpoch_;
    epochGate_->setActiveEpoch(pipelineEpoch_);
    cancelTask(reconnectTask_);
    cancelTask(firstFrameWatchdogTask_);
    cancelTask(loginWindowCaptureFallbackTask_);
    loginWindowUsingLegacyCapture_ = false;
    loginWindowLegacyRestartCount_ = 0;
    reconnectAttempt_ = 0;
    protectAutomaticRecoveryFromDuplicateRequest_ = false;
    cancelTask(metricsTimer_);
    cancelTask(topologyTimer_);
    stopCaptureSources();
    stopEncoders();
    sender_->stop();

    activeGeneration_.reset();
    peerIPAddress_.reset();
    localIPAddress_.reset();
    request_ = defaultControlledVideoRequest();
    streamWidth_ = streamHeight_ = desktopWidth_ = desktopHeight_ = 0;
    topologyFingerprint_.reset();
    topologyCandidate_.reset();
    topologyCandidateCount_ = 0;
    pipelineStartUptime_ = 0;
    controllerHidden_ = false;
    lastVisibilitySequence_ = 0;
    hdrGuardInProgress_ = false;
    hdrRestartedAfterReadyGuard_ = false;
    pipelineSuspended_ = senderConnected_ = captureStarted_ = encoderStarted_ = firstFrameSent_ = false;
    metrics_->reset(std::nullopt);
    if (resetStatus) {
        if (auto store = runtimeStore_.lock())
            store->set(&RuntimeSnapshot::videoMetrics, VideoMetricsSnapshot{});
    }
}

}  // namespace kavro
