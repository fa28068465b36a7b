#include "video_send/ControlledVideoSessionController.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "base/Socket.h"
#include "base/Text.h"
#include "model/LinkPorts.h"
#include "platform/Displays.h"
#include "platform/ScreenCapture.h"
#include "platform/SystemVersion.h"
#include "runtime/Logger.h"
#include "video_send/LoginWindowSnapshotCaptureService.h"
#include "video_send/ScreenCaptureService.h"

namespace kavro {

namespace {

constexpr double loginWindowFallbackSeconds = 1.5;

// What the person reads while the capture is not granted: on an X display the session itself
// grants it, a Wayland desktop asks in its screen sharing dialog.
constexpr const char* capturePermissionDisplayMessage =
    "Screen Recording permission is required: Kavro cannot reach this session's X display. Start Kavro "
    "inside the X11 desktop session.";
constexpr const char* capturePermissionDialogMessage =
    "Screen Recording permission is required: choose Share in the desktop's screen sharing dialog (Kavro's "
    "permission card opens it again); the picture starts as soon as the screen is shared.";
constexpr double manualSDRPollSeconds = 1.0;

std::string g(SessionGeneration generation) {
    return std::to_string(generation.rawValue);
}

std::string sizeText(int64_t width, int64_t height) {
    return std::to_string(width) + "x" + std::to_string(height);
}

// "errno=<number>" in a sender's error text, not followed by another digit.
bool namesErrorNumber(const std::string& text, int number) {
    const std::string key = "errno=" + std::to_string(number);
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
        const size_t end = at + key.size();
        if (end == text.size() || text[end] < '0' || text[end] > '9') return true;
    }
    return false;
}

double reconnectDelaySeconds(int64_t attempt) {
    switch (attempt) {
        case 1:
            return 0.3;
        case 2:
            return 0.75;
        case 3:
            return 1.5;
        default:
            return 3.0;
    }
}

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
    std::shared_ptr<RuntimeStore> runtimeStore, Platform platform, Services services) {
    std::shared_ptr<ControlledVideoSessionController> controller(new ControlledVideoSessionController(
        std::move(runtimeStore), std::move(platform), std::move(services)));
    controller->forwarder_->target = controller;
    // A desktop that grants in its own dialog says when the person answered: the pipeline that
    // waits for it starts then, not at the peer's next request.
    if (controller->screenCapture_) {
        std::weak_ptr<ControlledVideoSessionController> weak = controller;
        controller->captureAccessSubscription_ = controller->screenCapture_->observeAccess([weak] {
            mainExecutor().post([weak] {
                if (auto self = weak.lock()) self->handleCaptureAccessChanged();
            });
        });
    }
    return controller;
}

ControlledVideoSessionController::ControlledVideoSessionController(std::shared_ptr<RuntimeStore> runtimeStore,
                                                                   Platform platform, Services services)
    : runtimeStore_(runtimeStore),
      displays_(platform.displays),
      displayHDR_(platform.displayHDR),
      screenCapture_(platform.screenCapture),
      captureService_(
          services.captureService
              ? services.captureService
              : ScreenCaptureService::create(platform.screenCapture, platform.screenLock, platform.displays)),
      legacyCaptureService_(
          services.legacyCaptureService
              ? services.legacyCaptureService
              : std::make_shared<LegacyDisplayStreamCaptureService>(platform.displayRuntime)),
      loginSnapshotCaptureService_(services.loginSnapshotCaptureService
                                       ? services.loginSnapshotCaptureService
                                       : LoginWindowSnapshotCaptureService::create(platform.displays,
                                                                                   platform.loginWindowImages,
                                                                                   platform.displayRuntime)),
      encoder_(services.encoder ? services.encoder
                                : H264Encoder::create({nullptr, platform.h264Compression, nullptr})),
      mf444Encoder_(services.mf444Encoder ? services.mf444Encoder : MF444Encoder::create()),
      sender_(services.sender ? services.sender : VideoSenderService::create()),
      metrics_(services.metrics ? services.metrics : std::make_shared<VideoSendMetricsAccumulator>()),
      forwarder_(std::make_shared<ControlledVideoEventForwarder>()),
      processRole_(services.processRole ? services.processRole : [] { return currentProcessRole(); }),
      request_(defaultControlledVideoRequest()),
      epochGate_(std::make_shared<ControlledVideoEpochGate>()),
      trace_(std::make_shared<ControlledVideoTrace>([this]() -> std::optional<std::string> {
          if (!activeGeneration_) return std::nullopt;
          return diagnosticSummary(*activeGeneration_);
      })) {}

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

std::string ControlledVideoSessionController::peerLabel() const {
    const auto store = runtimeStore_.lock();
    return store ? store->snapshot().peer.label() : PeerSnapshot{}.label();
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
    if (!hasLinkPrefix(peerIPAddress) || !hasLinkPrefix(localIPAddress)) return;

    recovery_.reset();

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
    const auto geometry = platform::displayGeometry(*displays_, displays_->mainDisplayID());
    const auto startupSize =
        fittedCaptureSize(geometry.pixelWidth, geometry.pixelHeight, targetWidth, targetHeight);
    effectiveBitrate_ = selectedVideoBitrate(request.bitrate, startupSize.width, startupSize.height);

    topology_.reset(platform::currentDisplayFingerprint(*displays_));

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
    beginAfterPermission(peerIPAddress, localIPAddress, port, request, generation, epoch);
}

void ControlledVideoSessionController::beginAfterPermission(const std::string& peerIPAddress,
                                                            const std::string& localIPAddress, uint16_t port,
                                                            const ControllerVideoRequest& request,
                                                            SessionGeneration generation, uint64_t epoch) {
    hdrGuardInProgress_ = true;
    updateStatus(VideoState::waiting, ChannelState::connecting,
                 "Checking this computer's display HDR state...");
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

    updateStatus(VideoState::waiting, ChannelState::connecting,
                 "Connecting this computer's video sender to " + peerLabel() + "...");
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
                (topology_.baseline() ? topology_.baseline()->description() : std::string("-")) +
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
                         "Connecting to the video receiver of " + peerLabel() + "...");
            break;
        case Kind::connected:
            lastSenderEvent_ = "connected";
            senderConnected_ = true;
            updateStatus(
                VideoState::waiting, ChannelState::connecting,
                "Video receiver of " + peerLabel() + " connected; starting this computer's capture.");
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
                                       " reconnect_attempt=" + std::to_string(recovery_.reconnectAttempt));
            break;
        case Kind::firstFrameSent:
            lastSenderEvent_ = "first-frame";
            lastFirstFrameUptime_ = now();
            armDiagnosticTrace("first-frame", 12);
            cancelTask(recovery_.firstFrameWatchdogTask);
            cancelTask(recovery_.loginWindowCaptureFallbackTask);
            cancelTask(recovery_.reconnectTask);
            recovery_.reconnectAttempt = 0;
            recovery_.loginWindowLegacyRestartCount = 0;
            recovery_.protectAutomaticRecoveryFromDuplicateRequest = false;
            firstFrameSent_ = true;
            updateStatus(VideoState::sending, ChannelState::connected,
                         "Sending this computer's desktop video.");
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
    const bool snapshot = isLoginWindowRole() && recovery_.loginWindowUsingLegacyCapture;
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
                         "HDR detected. Switching this computer's display to SDR...");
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
        configuration.inputPixelFormat = isLoginWindowRole() && recovery_.loginWindowUsingLegacyCapture
                                             ? pixelFormatBGRA
                                             : pixelFormat420f;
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
    trace_->stop();
    ++pipelineEpoch_;
    epochGate_->setActiveEpoch(pipelineEpoch_);
    recovery_.reset();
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
    topology_.reset(std::nullopt);
    pipelineStartUptime_ = 0;
    controllerHidden_ = false;
    lastVisibilitySequence_ = 0;
    hdrGuardInProgress_ = false;
    hdrRestartedAfterReadyGuard_ = false;
    waitingForCaptureGrant_ = false;
    pipelineSuspended_ = senderConnected_ = captureStarted_ = encoderStarted_ = firstFrameSent_ = false;
    metrics_->reset(std::nullopt);
    if (resetStatus) {
        if (auto store = runtimeStore_.lock())
            store->set(&RuntimeSnapshot::videoMetrics, VideoMetricsSnapshot{});
    }
}

// Recovery.

bool ControlledVideoSessionController::checkScreenRecordingPermission(SessionGeneration generation) {
    auto store = runtimeStore_.lock();
    if (!store) return false;
    const auto& backend = screenCapture_;
    if (backend->preflightAccess()) {
        store->set(&RuntimeSnapshot::permission, PermissionState::granted);
        return true;
    }
    store->set(&RuntimeSnapshot::permission, PermissionState::required);
    if (!permissionRequestedThisLaunch_) {
        permissionRequestedThisLaunch_ = true;
        logInfo("PERMISSION", "requesting Screen Recording permission once for this launch");
        backend->requestAccess();
    }
    if (backend->preflightAccess()) {
        store->set(&RuntimeSnapshot::permission, PermissionState::granted);
        return true;
    }
    waitForCaptureGrant(generation);
    return false;
}

void ControlledVideoSessionController::waitForCaptureGrant(SessionGeneration generation) {
    auto store = runtimeStore_.lock();
    if (!store) return;
    // Where the desktop says when the person answered its dialog, the answer starts the pipeline.
    waitingForCaptureGrant_ = screenCapture_->asksInDialog();
    pipelineSuspended_ = true;
    store->set(&RuntimeSnapshot::permission, PermissionState::denied);
    store->set(&RuntimeSnapshot::video, VideoState::error);
    store->apply(RuntimeUpdate::message(screenCapture_->asksInDialog() ? capturePermissionDialogMessage
                                                                       : capturePermissionDisplayMessage));
    auto network = store->snapshot().network;
    network.video = ChannelState::error;
    store->apply(RuntimeUpdate::network(network));
    logMessage("WARN", "PERMISSION", "Screen Recording permission unavailable generation=" + g(generation));
}

void ControlledVideoSessionController::handleCaptureAccessChanged() {
    if (!waitingForCaptureGrant_ || !activeGeneration_ || !isCurrentGeneration(*activeGeneration_)) return;
    if (!screenCapture_->preflightAccess()) return;
    const SessionGeneration generation = *activeGeneration_;
    const uint64_t epoch = pipelineEpoch_;
    waitingForCaptureGrant_ = false;
    if (auto store = runtimeStore_.lock()) store->set(&RuntimeSnapshot::permission, PermissionState::granted);
    logMessage("WARN", "VIDEO][RECOVERY",
               "capture granted generation=" + g(generation) + " epoch=" + std::to_string(epoch) +
                   " action=start-pipeline");
    if (!peerIPAddress_ || !localIPAddress_) return;
    beginAfterPermission(*peerIPAddress_, *localIPAddress_, activeVideoPort_, request_, generation, epoch);
}

void ControlledVideoSessionController::runStartGuard(std::string peerIPAddress, std::string localIPAddress,
                                                     uint16_t port, ControllerVideoRequest request,
                                                     SessionGeneration generation, uint64_t epoch) {
    std::weak_ptr<ControlledVideoSessionController> weak = weak_from_this();
    ensureSDRDisplay(
        displayHDR_, displays_->mainDisplayID(),
        [weak, peerIPAddress, localIPAddress, port, request, generation, epoch](HDRGuardResult result) {
            auto self = weak.lock();
            if (!self || !self->isEpochCurrent(epoch) || !self->isCurrentGeneration(generation)) return;
            if (result.ready)
                return self->beginPipeline(peerIPAddress, localIPAddress, port, request, generation, epoch);
            self->pipelineSuspended_ = true;
            self->updateStatus(VideoState::error, ChannelState::connecting, result.message);
            logMessage(
                "ERROR", "DISPLAY][HDR_GUARD",
                "generation=" + g(generation) + " action=wait-for-manual-sdr detail=" + result.message);
            self->waitForManualSDR(peerIPAddress, localIPAddress, port, request, generation, epoch);
        });
}

bool ControlledVideoSessionController::manualSDRWaitContinues(SessionGeneration generation,
                                                              uint64_t epoch) const {
    auto store = runtimeStore_.lock();
    // A pipeline begun meanwhile (a reconnect) has cleared the guard flag and owns the display now.
    return isEpochCurrent(epoch) && store && store->snapshot().generation == generation &&
           activeGeneration_ && *activeGeneration_ == generation &&
           store->snapshot().role == SessionRole::controlled && hdrGuardInProgress_;
}

void ControlledVideoSessionController::waitForManualSDR(std::string peerIPAddress, std::string localIPAddress,
                                                        uint16_t port, ControllerVideoRequest request,
                                                        SessionGeneration generation, uint64_t epoch) {
    if (!manualSDRWaitContinues(generation, epoch)) return;
    std::weak_ptr<ControlledVideoSessionController> weak = weak_from_this();
    mainExecutor().postAfter(manualSDRPollSeconds, [weak, peerIPAddress, localIPAddress, port, request,
                                                    generation, epoch] {
        auto self = weak.lock();
        if (!self || !self->manualSDRWaitContinues(generation, epoch)) return;
        const auto probe = probeDisplayHDR(*self->displayHDR_, self->displays_->mainDisplayID());
        if (probe.usesITUR2100) {
            return self->waitForManualSDR(peerIPAddress, localIPAddress, port, request, generation, epoch);
        }
        logMessage("WARN", "DISPLAY][HDR_GUARD",
                   "generation=" + g(generation) + " action=manual-sdr-confirmed " + probe.description());
        self->beginPipeline(peerIPAddress, localIPAddress, port, request, generation, epoch);
    });
}

void ControlledVideoSessionController::restartAfterHDRGuard(SessionGeneration generation, uint64_t epoch) {
    std::weak_ptr<ControlledVideoSessionController> weak = weak_from_this();
    ensureSDRDisplay(
        displayHDR_, displays_->mainDisplayID(), [weak, generation, epoch](HDRGuardResult result) {
            auto self = weak.lock();
            if (!self || !self->isEpochCurrent(epoch) || !self->isCurrentGeneration(generation)) return;
            if (result.ready) {
                self->hdrGuardInProgress_ = false;
                self->pipelineSuspended_ = false;
                self->hdrRestartedAfterReadyGuard_ = true;
                self->encoder_->requestKeyFrame();
                self->startCaptureBackend(generation, epoch);
                logMessage("WARN", "DISPLAY][HDR_GUARD",
                           "generation=" + g(generation) + " action=capture-restart-after-sdr");
                return;
            }
            self->pipelineSuspended_ = true;
            self->updateStatus(VideoState::error, ChannelState::connected, result.message);
            // Left here the pipeline would stay suspended for good (restarts refused, topology
            // checks skipped); the wait ends it as soon as the display is SDR again.
            logMessage(
                "ERROR", "DISPLAY][HDR_GUARD",
                "generation=" + g(generation) + " action=wait-for-manual-sdr detail=" + result.message);
            if (self->peerIPAddress_ && self->localIPAddress_) {
                self->waitForManualSDR(*self->peerIPAddress_, *self->localIPAddress_, self->activeVideoPort_,
                                       self->request_, generation, epoch);
            }
        });
}

void ControlledVideoSessionController::beginHDRRestart(SessionGeneration generation, uint64_t epoch) {
    hdrGuardInProgress_ = true;
    captureStarted_ = false;
    encoderStarted_ = false;
    stopCaptureSources();
    stopEncoders();
    updateStatus(VideoState::waiting, ChannelState::connected,
                 "HDR display mode detected. Switching to SDR...");
    logMessage("WARN", "DISPLAY][HDR_GUARD",
               "generation=" + g(generation) + " source=topology-timer " +
                   probeDisplayHDR(*displayHDR_, displays_->mainDisplayID()).description());
    restartAfterHDRGuard(generation, epoch);
}

void ControlledVideoSessionController::switchToLoginWindowSnapshot(SessionGeneration generation,
                                                                   uint64_t epoch,
                                                                   const std::string& reason) {
    if (!isLoginWindowRole() || !isEpochCurrent(epoch) || !isCurrentGeneration(generation) ||
        !senderConnected_ || firstFrameSent_ || recovery_.loginWindowUsingLegacyCapture) {
        return;
    }
    cancelTask(recovery_.loginWindowCaptureFallbackTask);
    recovery_.loginWindowUsingLegacyCapture = true;
    captureStarted_ = false;
    encoderStarted_ = false;
    captureService_->stop();
    encoder_->stop();
    mf444Encoder_->stop();
    logMessage("WARN", "VIDEO][CAPTURE][FALLBACK",
               "generation=" + g(generation) +
                   " action=switch from=ScreenCaptureKit to=LoginWindowSnapshot reason=" + reason +
                   " sender=" + (senderConnected_ ? "1" : "0") + " first=" + (firstFrameSent_ ? "1" : "0") +
                   " cg_main=" + std::to_string(displays_->mainDisplayID()));
    updateStatus(VideoState::waiting, ChannelState::connecting,
                 "LoginWindow ScreenCaptureKit unavailable; switching to snapshot fallback.");
    startCaptureBackend(generation, epoch);
}

void ControlledVideoSessionController::armLoginWindowCaptureFallback(SessionGeneration generation,
                                                                     uint64_t epoch) {
    if (!isEpochCurrent(epoch) || !isCurrentGeneration(generation) || firstFrameSent_ ||
        recovery_.loginWindowUsingLegacyCapture) {
        return;
    }
    cancelTask(recovery_.loginWindowCaptureFallbackTask);
    logInfo("VIDEO][CAPTURE][FALLBACK",
            "generation=" + g(generation) +
                " from=ScreenCaptureKit armed=1 timeout_ms=1500 condition=capture0-or-first0");
    std::weak_ptr<ControlledVideoSessionController> weak = weak_from_this();
    recovery_.loginWindowCaptureFallbackTask =
        mainExecutor().postAfter(loginWindowFallbackSeconds, [weak, generation, epoch] {
            auto self = weak.lock();
            if (!self || !self->isEpochCurrent(epoch) || !self->isCurrentGeneration(generation) ||
                self->firstFrameSent_ || self->recovery_.loginWindowUsingLegacyCapture) {
                return;
            }
            self->switchToLoginWindowSnapshot(generation, epoch, "capture0-first0-timeout");
        });
}

void ControlledVideoSessionController::armFirstFrameWatchdog(SessionGeneration generation, uint64_t epoch) {
    if (!isLoginWindowRole() || !isEpochCurrent(epoch) || !isCurrentGeneration(generation) || firstFrameSent_)
        return;
    cancelTask(recovery_.firstFrameWatchdogTask);
    const int64_t timeoutMs = recovery_.reconnectAttempt != 0 ? 5000 : 4000;
    logInfo("STARTUP][LOGIN_DIAG", "stage=LOGIN:S09A first-frame-watchdog-armed generation=" + g(generation) +
                                       " epoch=" + std::to_string(epoch) +
                                       " timeout_ms=" + std::to_string(timeoutMs) +
                                       " reconnect_attempt=" + std::to_string(recovery_.reconnectAttempt));
    std::weak_ptr<ControlledVideoSessionController> weak = weak_from_this();
    recovery_.firstFrameWatchdogTask = mainExecutor().postAfter(
        static_cast<double>(timeoutMs) / 1000.0, [weak, generation, epoch, timeoutMs] {
            if (auto self = weak.lock()) self->firstFrameWatchdogFired(generation, epoch, timeoutMs);
        });
}

void ControlledVideoSessionController::firstFrameWatchdogFired(SessionGeneration generation, uint64_t epoch,
                                                               int64_t timeoutMs) {
    if (!isEpochCurrent(epoch) || !isCurrentGeneration(generation) || firstFrameSent_) return;
    recovery_.firstFrameWatchdogTask.reset();
    const auto prefix = "generation=" + g(generation) + " epoch=" + std::to_string(epoch);
    if (displays_->mainDisplayID() == 0) {
        logMessage("WARN", "STARTUP][LOGINWINDOW][DISPLAY_WAIT",
                   prefix + " watchdog_ms=" + std::to_string(timeoutMs) +
                       " cg_count=0 action=keep-session-and-wait");
        updateStatus(VideoState::waiting, ChannelState::connecting,
                     "LoginWindow is running; Kavro hardware/network ready; waiting for the display source.");
        return armFirstFrameWatchdog(generation, epoch);
    }
    if (recovery_.loginWindowUsingLegacyCapture && senderConnected_ &&
        recovery_.loginWindowLegacyRestartCount <= 1) {
        const int64_t restart = ++recovery_.loginWindowLegacyRestartCount;
        logMessage("WARN", "STARTUP][LOGIN_DIAG",
                   "stage=LOGIN:E07 first-video-frame-timeout " + prefix +
                       " timeout_ms=" + std::to_string(timeoutMs) +
                       " action=rebuild-login-snapshot restart=" + std::to_string(restart) + "/2 state={" +
                       diagnosticSummary(generation) + "}");
        armDiagnosticTrace("loginwindow-snapshot-rebuild-" + std::to_string(restart), 12);
        captureStarted_ = false;
        encoderStarted_ = false;
        legacyCaptureService_->stop();
        loginSnapshotCaptureService_->stop();
        stopEncoders();
        updateStatus(
            VideoState::waiting, ChannelState::connecting,
            "LoginWindow capture produced no first frame; rebuilding CGWindowList snapshot capture.");
        startCaptureBackend(generation, epoch);
        return armFirstFrameWatchdog(generation, epoch);
    }
    logMessage("ERROR", "STARTUP][LOGIN_DIAG",
               "stage=LOGIN:E07 first-video-frame-timeout " + prefix +
                   " timeout_ms=" + std::to_string(timeoutMs) + " action=restart-video-only state={" +
                   diagnosticSummary(generation) + "}");
    armDiagnosticTrace("loginwindow-first-frame-timeout", 18);
    if (!pipelineSuspended_) {
        suspendPipeline("LoginWindow video first frame timeout; restarting video automatically.", generation,
                        epoch);
        scheduleReconnect("LoginWindow first-frame watchdog timeout", generation, epoch);
    }
}

void ControlledVideoSessionController::handleSenderFailure(const VideoSenderEvent& event,
                                                           SessionGeneration generation, uint64_t epoch) {
    if (event.kind == VideoSenderEvent::Kind::peerClosed) {
        lastSenderEvent_ = "peer-closed";
        armDiagnosticTrace("peer-closed", 18);
        logMessage("WARN", "VIDEO][TRACE][FAILURE", "event=peer-closed " + diagnosticSummary(generation));
        senderConnected_ = false;
        suspendPipeline(
            "Video receiver of " + peerLabel() + " disconnected; reconnecting video automatically.",
            generation, epoch);
        scheduleReconnect("peer closed", generation, epoch);
        return;
    }
    const std::string& message = event.message;
    lastSenderEvent_ = "error:" + message;
    armDiagnosticTrace("sender-error", 18);
    logMessage("WARN", "VIDEO][TRACE][FAILURE",
               "event=sender-error message=" + message + " " + diagnosticSummary(generation));
    senderConnected_ = false;
    const auto lower = toLowerASCII(message);
    recovery_.protectAutomaticRecoveryFromDuplicateRequest =
        contains(lower, "no route to host") || contains(lower, "network is unreachable") ||
        namesErrorNumber(lower, EHOSTUNREACH) || namesErrorNumber(lower, ENETUNREACH);
    suspendPipeline(message, generation, epoch);
    scheduleReconnect(message, generation, epoch);
    if (isLoginWindowRole()) {
        logMessage("ERROR", "STARTUP][LOGIN_DIAG",
                   "stage=LOGIN:E05 video-sender-failed generation=" + g(generation) + " message=" + message);
    }
    logRateLimited("ERROR", "VIDEO][SEND", "generation=" + g(generation) + " " + message, 15.0,
                   "video-send-error-" + g(generation) + "-" + message);
}

void ControlledVideoSessionController::handleCaptureError(const std::string& message,
                                                          SessionGeneration generation, uint64_t epoch) {
    lastCaptureEvent_ = "error:" + message;
    armDiagnosticTrace("capture-error", 18);
    captureStarted_ = false;
    if (isLoginWindowRole() && !recovery_.loginWindowUsingLegacyCapture) {
        logMessage("WARN", "VIDEO][CAPTURE][FALLBACK",
                   "generation=" + g(generation) +
                       " from=ScreenCaptureKit to=CGDisplayStream trigger=capture-error message=" + message);
        switchToLoginWindowSnapshot(generation, epoch, "screen-capture-kit-error");
        return;
    }
    if (screenCapture_->asksInDialog() && !screenCapture_->preflightAccess()) {
        // The desktop's grant ended with the capture (its share ended, its portal went away): a
        // reconnect could only fail again, asking at every try, and the peer would see its video
        // come and go. As at a start without the grant, the pipeline waits for it, and the desktop
        // is asked once more.
        suspendPipeline(message, generation, epoch);
        logMessage("ERROR", "VIDEO][CAPTURE", "generation=" + g(generation) + " " + message);
        logMessage("WARN", "PERMISSION",
                   "screen capture grant ended generation=" + g(generation) + " action=ask-desktop-again");
        screenCapture_->requestAccess();
        waitForCaptureGrant(generation);
        return;
    }
    recovery_.protectAutomaticRecoveryFromDuplicateRequest = true;
    suspendPipeline(message, generation, epoch);
    scheduleReconnect("capture source: " + message, generation, epoch);
    logMessage("ERROR", "VIDEO][CAPTURE", "generation=" + g(generation) + " " + message);
    if (isLoginWindowRole()) {
        logMessage(
            "ERROR", "STARTUP][LOGIN_DIAG",
            "stage=LOGIN:E04 actual-capture-failed generation=" + g(generation) + " message=" + message);
    }
}

void ControlledVideoSessionController::suspendPipeline(const std::string& message,
                                                       SessionGeneration generation, uint64_t epoch) {
    if (!isEpochCurrent(epoch) || !isCurrentGeneration(generation) || pipelineSuspended_) return;
    logMessage("WARN", "VIDEO][TRACE][SUSPEND", "message=" + message + " " + diagnosticSummary(generation));
    cancelTask(recovery_.firstFrameWatchdogTask);
    pipelineSuspended_ = true;
    stopCaptureSources();
    stopEncoders();
    sender_->stop();
    senderConnected_ = captureStarted_ = encoderStarted_ = firstFrameSent_ = false;
    updateStatus(VideoState::waiting, ChannelState::connecting, message);
}

void ControlledVideoSessionController::scheduleReconnect(const std::string& reason,
                                                         SessionGeneration generation, uint64_t epoch) {
    if (!isEpochCurrent(epoch) || !isCurrentGeneration(generation) || !peerIPAddress_ || !localIPAddress_)
        return;
    cancelTask(recovery_.reconnectTask);
    const int64_t attempt = ++recovery_.reconnectAttempt;
    const double delay = reconnectDelaySeconds(attempt);
    const auto delayMs = static_cast<int64_t>(delay * 1000 + 0.5);
    logMessage("WARN", "VIDEO][RECOVERY",
               "scheduled generation=" + g(generation) + " epoch=" + std::to_string(epoch) + " attempt=" +
                   std::to_string(attempt) + " delay_ms=" + std::to_string(delayMs) + " reason=" + reason +
                   " peer=" + *peerIPAddress_ + " state={" + diagnosticSummary(generation) + "}");
    std::weak_ptr<ControlledVideoSessionController> weak = weak_from_this();
    recovery_.reconnectTask = mainExecutor().postAfter(
        delay, [weak, generation, epoch, attempt, peer = *peerIPAddress_, local = *localIPAddress_] {
            auto self = weak.lock();
            if (!self || !self->isEpochCurrent(epoch) || !self->isCurrentGeneration(generation) ||
                !self->pipelineSuspended_ || self->peerIPAddress_ != peer || self->localIPAddress_ != local) {
                return;
            }
            self->recovery_.reconnectTask.reset();
            logMessage("WARN", "VIDEO][RECOVERY",
                       "attempt generation=" + g(generation) + " epoch=" + std::to_string(epoch) +
                           " attempt=" + std::to_string(attempt) + " peer=" + peer + ":" +
                           std::to_string(self->activeVideoPort_) + " state={" +
                           self->diagnosticSummary(generation) + "}");
            self->beginPipeline(peer, local, self->activeVideoPort_, self->request_, generation, epoch);
        });
}

void ControlledVideoSessionController::checkTopology() {
    if (!activeGeneration_ || !isCurrentGeneration(*activeGeneration_) || pipelineSuspended_) return;
    const auto generation = *activeGeneration_;
    if (!hdrGuardInProgress_ && probeDisplayHDR(*displayHDR_, displays_->mainDisplayID()).usesITUR2100) {
        return beginHDRRestart(generation, pipelineEpoch_);
    }
    const auto old = topology_.sample(platform::currentDisplayFingerprint(*displays_), generation);
    if (!old) return;
    logMessage("WARN", "VIDEO][CAPTURE][TOPOLOGY",
               "confirmed generation=" + g(generation) + " old=" + old->description() +
                   " new=" + topology_.baseline()->description() + " action=restart-video-only");
    restartForTopologyChange(generation);
}

void ControlledVideoSessionController::restartForTopologyChange(SessionGeneration generation) {
    if (!isCurrentGeneration(generation) || !peerIPAddress_ || !localIPAddress_) return;
    const bool hidden = controllerHidden_;
    const uint64_t sequence = lastVisibilitySequence_;
    const auto peer = *peerIPAddress_;
    const auto local = *localIPAddress_;
    const auto request = request_;
    logInfo("VIDEO][CAPTURE][TOPOLOGY", "restart begin generation=" + g(generation) + " peer=" + peer +
                                            " request=" + std::to_string(request.width) + "x" +
                                            std::to_string(request.height));
    start(peer, local, ports::video, request, generation);
    controllerHidden_ = hidden;
    lastVisibilitySequence_ = sequence;
}

void ControlledVideoSessionController::applyControllerVisibility(bool hidden, uint64_t viewSequence,
                                                                 SessionGeneration generation) {
    if (!isCurrentGeneration(generation)) return;
    if (viewSequence < lastVisibilitySequence_) {
        logInfo("VIDEO][VISIBILITY][RX",
                "stale generation=" + g(generation) + " requested_hidden=" + (hidden ? "1" : "0") +
                    " view_seq=" + std::to_string(viewSequence) +
                    " last_seq=" + std::to_string(lastVisibilitySequence_) + " action=ignore");
        return;
    }
    lastVisibilitySequence_ = viewSequence;
    if (!hidden) {
        if (!controllerHidden_) encoder_->requestKeyFrame();
        auto& source = isLoginWindowRole() && recovery_.loginWindowUsingLegacyCapture
                           ? loginSnapshotCaptureService_
                           : captureService_;
        source->updateVisibility(false, viewSequence, generation);
    }
    logInfo("VIDEO][VISIBILITY][APPLY",
            "generation=" + g(generation) + " requested_hidden=" + (hidden ? "1" : "0") +
                " applied_hidden=0 view_seq=" + std::to_string(viewSequence) + " target_video_fps=" +
                std::to_string(effectiveFPS_) + " policy=CONTINUOUS_WHILE_CONNECTED audio=REALTIME");
}

// Diagnostics.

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
           " epoch=" + std::to_string(pipelineEpoch_) + " trace_reason=" + trace_->reason() +
           " session=" + session + " role=" + role + " video_channel=" + channel +
           " peer=" + peerIPAddress_.value_or("-") + " local=" + localIPAddress_.value_or("-") +
           " port=" + std::to_string(activeVideoPort_) + " request=" + std::to_string(request_.width) + "x" +
           std::to_string(request_.height) + "@" + std::to_string(effectiveFPS_) +
           " bitrate=" + std::to_string(effectiveBitrate_) + " age_ms=" + age(pipelineStartUptime_) +
           " first_frame_age_ms=" + age(lastFirstFrameUptime_) + " flags=sender:" + flag(senderConnected_) +
           ",capture:" + flag(captureStarted_) + ",encoder:" + flag(encoderStarted_) +
           ",first:" + flag(firstFrameSent_) + ",suspended:" + flag(pipelineSuspended_) +
           ",hdr:" + flag(hdrGuardInProgress_) +
           " reconnect_attempt=" + std::to_string(recovery_.reconnectAttempt) +
           " last_events=sender:" + lastSenderEvent_ + ",capture:" + lastCaptureEvent_ +
           ",encoder:" + lastEncoderEvent_ + " " + counters + " sender_socket={" +
           sender_->diagnosticSummary() + "}";
}

void ControlledVideoSessionController::armDiagnosticTrace(const std::string& reason, double durationSeconds) {
    trace_->arm(reason, durationSeconds);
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
    if (!isCurrentGeneration(generation) || !trace_->isRunning()) return;
    logInfo("VIDEO][TRACE][CONTROL",
            "serial=" + std::to_string(serial) + " kind=VIDEO_VISIBILITY hidden=" + flag(hidden) +
                " view_seq=" + std::to_string(viewSequence) + " " + diagnosticSummary(generation));
}

bool ControlledVideoSessionController::acceptsRestartRequest(SessionGeneration generation) {
    if (!isCurrentGeneration(generation)) return false;
    if (hdrGuardInProgress_) return false;
    if (isLoginWindowRole() && !firstFrameSent_ && displays_->mainDisplayID() == 0) return false;
    if (pipelineSuspended_)
        return !(recovery_.protectAutomaticRecoveryFromDuplicateRequest &&
                 recovery_.reconnectTask.has_value());
    if (recovery_.reconnectAttempt > 0) return true;
    const double t = now() - pipelineStartUptime_;
    if (!senderConnected_) return t >= 0.15;
    if (firstFrameSent_) return t >= 1.25;
    if (t >= 5) return true;
    if (t < 3) return false;
    return !(captureStarted_ && encoderStarted_);
}

}  // namespace kavro
