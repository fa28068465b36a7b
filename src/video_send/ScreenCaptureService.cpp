#include "video_send/ScreenCaptureService.h"

#include <algorithm>
#include <cstdio>

#include "base/ThreadPoolExecutor.h"
#include "model/DisplayFingerprint.h"
#include "platform/Displays.h"
#include "platform/PixelConversion.h"
#include "runtime/Logger.h"
#include "startup/ProcessRole.h"
#include "video_send/DisplayHDRGuard.h"
#include "video_send/H264Encoder.h"

namespace kavro {

namespace {

constexpr double heartbeatIntervalSeconds = 0.1;
constexpr double repeatAfterSeconds = 1.0;
constexpr double statisticsWindowSeconds = 30.0;
constexpr double lockScreenshotIntervalSeconds = 0.1;
constexpr double displayWaitSeconds = 0.5;
constexpr int displayWaitAttempts = 40;
constexpr const char* startFailedPrefix = "ScreenCaptureKit start failed: ";

std::string flag(bool value) {
    return value ? "1" : "0";
}

std::string sizeText(int64_t width, int64_t height) {
    return std::to_string(width) + "x" + std::to_string(height);
}

// Regions of a sample's picture in the stream's pixels, rounded outward; none when there is no stream size.
std::optional<std::vector<PixelRegion>> streamRegions(const std::vector<PixelRegion>& regions,
                                                      const PixelBuffer& picture, int64_t streamWidth,
                                                      int64_t streamHeight) {
    if (streamWidth < 1 || streamHeight < 1) return std::nullopt;
    std::vector<PixelRegion> mapped;
    mapped.reserve(regions.size());
    for (const auto& r : regions) {
        const auto region =
            platform::scaledRegion(r, picture.width(), picture.height(), static_cast<int>(streamWidth),
                                   static_cast<int>(streamHeight));
        if (region.width > 0 && region.height > 0) mapped.push_back(region);
    }
    return mapped;
}

int64_t evenAtLeastTwo(int64_t value) {
    const int64_t even = value - value % 2;
    return even < 2 ? 2 : even;
}

}  // namespace

std::shared_ptr<ScreenCaptureService> ScreenCaptureService::create(
    std::shared_ptr<platform::ScreenCaptureBackend> screenCapture,
    std::shared_ptr<const platform::ScreenLockState> screenLock,
    std::shared_ptr<const platform::DisplayServices> displays, Options options) {
    return std::shared_ptr<ScreenCaptureService>(new ScreenCaptureService(
        std::move(screenCapture), std::move(screenLock), std::move(displays), std::move(options)));
}

ScreenCaptureService::ScreenCaptureService(std::shared_ptr<platform::ScreenCaptureBackend> screenCapture,
                                           std::shared_ptr<const platform::ScreenLockState> screenLock,
                                           std::shared_ptr<const platform::DisplayServices> displays,
                                           Options options)
    : sampleQueue_(options.sampleQueue ? options.sampleQueue
                                       : std::make_shared<SerialQueue>("com.kavro.capture.samples")),
      heartbeatQueue_(options.heartbeatQueue ? options.heartbeatQueue
                                             : std::make_shared<SerialQueue>("com.kavro.capture.heartbeat")),
      taskQueue_(options.taskQueue ? options.taskQueue
                                   : std::make_shared<ConcurrentQueue>("com.kavro.capture.tasks", 2)),
      clock_(options.clock ? options.clock : &systemClock()),
      backend_(std::move(screenCapture)),
      lockState_(std::move(screenLock)),
      displays_(std::move(displays)),
      isLoginWindowProcessRole_(options.isLoginWindowProcessRole ? options.isLoginWindowProcessRole : [] {
          return isLoginWindowProcessRole();
      }) {
    captureLogStart_ = now();
}

ScreenCaptureService::~ScreenCaptureService() {
    std::shared_ptr<platform::CaptureStream> stream;
    {
        std::lock_guard lock(lock_);
        stream = std::move(stream_);
        if (heartbeatTimer_) heartbeatTimer_->cancel();
    }
    if (stream) stream->stopCapture();
}

platform::CaptureStreamConfiguration ScreenCaptureService::makeStreamConfiguration(
    int64_t width, int64_t height, int64_t fps, int64_t queueDepth, VideoCodecMode codec) {
    platform::CaptureStreamConfiguration configuration;
    configuration.width = width;
    configuration.height = height;
    configuration.pixelFormat = codec == VideoCodecMode::mjpeg444FourTile ? pixelFormatBGRA : pixelFormat420f;
    configuration.minimumFrameInterval = {1, static_cast<int32_t>(std::max<int64_t>(fps, 1))};
    configuration.queueDepth = queueDepth;
    configuration.showsCursor = false;
    configuration.capturesAudio = false;
    configuration.scalesToFit = true;
    configuration.preservesAspectRatio = true;
    return configuration;
}

bool ScreenCaptureService::isCurrentLocked(SessionGeneration generation) const {
    return activeGeneration_ && *activeGeneration_ == generation && !stopping_;
}

void ScreenCaptureService::start(ScreenCaptureConfiguration configuration, FrameHandler frameHandler,
                                 EventHandler eventHandler) {
    stop();
    const bool locked = isScreenLocked();
    {
        std::lock_guard lock(lock_);
        activeGeneration_ = configuration.generation;
        frameHandler_ = std::move(frameHandler);
        eventHandler_ = std::move(eventHandler);
        configuredFPS_ = std::max<int64_t>(configuration.fps, 1);
        controllerHidden_ = configuration.initiallyHidden;
        visibilitySequence_ = configuration.viewSequence;
        targetOutputFPS_ = sourceRequestFPS_ = controllerHidden_ ? 1 : configuredFPS_;
        configuredCodec_ = configuration.codec;
        latestFrame_.reset();
        resetStatisticsWindowLocked();
        firstPixelBufferLogged_ = hdrNotificationSent_ = hasForwardedSourceFrame_ = changesContinue_ = false;
        lastForwardedFrameUptime_ = 0;
        stopping_ = false;
        lastLockState_ = locked;
        lastLockedSnapshotUptime_ = 0;
        lockSnapshotFramesSinceLog_ = 0;
        lockScreenshotInFlight_ = false;
        lockScreenshotSequence_ = 0;
        hasForwardedLockedScreenshot_ = false;
        activeConfiguration_ = configuration;
        unlockRecoveryInFlight_ = false;
        unlockRecoverySerial_ = 0;
    }
    taskQueue_->post([weak = weak_from_this(), configuration] {
        if (auto self = weak.lock()) self->buildStream(configuration, 0, [] {});
    });
}

void ScreenCaptureService::stop() {
    std::shared_ptr<platform::CaptureStream> stream;
    std::optional<TimerHandle> timer;
    std::optional<SessionGeneration> generation;
    EventHandler eventHandler;
    {
        std::lock_guard lock(lock_);
        stream = std::move(stream_);
        stream_.reset();
        streamToken_ = 0;
        timer = std::move(heartbeatTimer_);
        heartbeatTimer_.reset();
        latestFrame_.reset();
        generation = activeGeneration_;
        activeGeneration_.reset();
        eventHandler = std::move(eventHandler_);
        eventHandler_ = nullptr;
        frameHandler_ = nullptr;
        configuredWidth_ = configuredHeight_ = desktopWidth_ = desktopHeight_ = 0;
        configuredFPS_ = targetOutputFPS_ = sourceRequestFPS_ = 30;
        controllerHidden_ = false;
        visibilitySequence_ = 0;
        resetStatisticsWindowLocked();
        firstPixelBufferLogged_ = hdrNotificationSent_ = hasForwardedSourceFrame_ = changesContinue_ = false;
        lastForwardedFrameUptime_ = 0;
        lockScreenshotInFlight_ = false;
        lockScreenshotSequence_ = 0;
        activeConfiguration_.reset();
        unlockRecoveryInFlight_ = false;
        unlockRecoverySerial_ = 0;
        stopping_ = true;
    }
    if (timer) timer->cancel();
    if (!stream) return;
    taskQueue_->post([stream, generation, eventHandler] {
        stream->stopCapture();  // a failed stop still ends the generation
        if (eventHandler && generation) eventHandler(ScreenCaptureEvent::stopped(), *generation);
    });
}

void ScreenCaptureService::emit(const ScreenCaptureEvent& event, SessionGeneration generation) {
    EventHandler handler;
    {
        std::lock_guard lock(lock_);
        if (!activeGeneration_ || *activeGeneration_ != generation || !eventHandler_) return;
        handler = eventHandler_;
    }
    handler(event, generation);
}

void ScreenCaptureService::buildStream(ScreenCaptureConfiguration configuration, int waits,
                                       std::function<void()> done) {
    const auto generation = configuration.generation;
    auto isCurrent = [&] {
        std::lock_guard lock(lock_);
        return isCurrentLocked(generation);
    };
    std::string error;
    auto content = backend_->shareableContent(error);
    if (!content) {
        emit(ScreenCaptureEvent::error(startFailedPrefix + error), generation);
        return done();
    }
    if (!isCurrent()) return done();

    const bool loginWindow = isLoginWindowProcessRole_();
    if (content->displays.empty() && loginWindow && waits < displayWaitAttempts) {
        const int attempt = waits + 1;
        if (attempt == 1 || attempt % 4 == 0) {
            logMessage("WARN", "STARTUP][LOGINWINDOW][DISPLAY_WAIT",
                       "generation=" + std::to_string(generation.rawValue) +
                           " attempt=" + std::to_string(attempt) +
                           "/40 interval_ms=500 action=wait-for-windowserver-display");
        }
        taskQueue_->postAfter(displayWaitSeconds, [weak = weak_from_this(), configuration, attempt, done] {
            auto self = weak.lock();
            if (!self) return done();
            self->buildStream(configuration, attempt, done);
        });
        return;
    }
    if (!content->displays.empty() && waits > 0) {
        logInfo("STARTUP][LOGINWINDOW][DISPLAY_APPEARED",
                "generation=" + std::to_string(generation.rawValue) + " attempts=" + std::to_string(waits) +
                    " displays=" + std::to_string(content->displays.size()));
    }
    if (content->displays.empty()) {
        emit(ScreenCaptureEvent::error(loginWindow
                                           ? "LoginWindow display source is not ready after 20 seconds."
                                           : "No display is available for capture."),
             generation);
        return done();
    }
    const uint32_t mainID = displays_->mainDisplayID();
    auto chosen = std::find_if(content->displays.begin(), content->displays.end(),
                               [&](const auto& d) { return d.displayID == mainID; });
    finishBuild(configuration, chosen != content->displays.end() ? *chosen : content->displays.front(),
                std::move(done));
}

void ScreenCaptureService::finishBuild(const ScreenCaptureConfiguration& configuration,
                                       const platform::CaptureDisplay& display, std::function<void()> done) {
    const auto generation = configuration.generation;
    const auto g = std::to_string(generation.rawValue);
    const auto geometry =
        platform::displayGeometry(*displays_, display.displayID, display.width, display.height);
    const int64_t desktopWidth = evenAtLeastTwo(geometry.pixelWidth);
    const int64_t desktopHeight = evenAtLeastTwo(geometry.pixelHeight);
    const int64_t limitWidth =
        configuration.requestedWidth < 1 ? 3840 : std::min<int64_t>(configuration.requestedWidth, 3840);
    const int64_t limitHeight =
        configuration.requestedHeight < 1 ? 2160 : std::min<int64_t>(configuration.requestedHeight, 2160);
    const auto output = fittedCaptureSize(desktopWidth, desktopHeight, limitWidth, limitHeight);

    bool hidden = false;
    int64_t targetFPS = 30, sourceFPS = 30;
    {
        std::lock_guard lock(lock_);
        hidden = controllerHidden_;
        targetFPS = targetOutputFPS_;
        sourceFPS = sourceRequestFPS_;
    }
    const int64_t queueDepth = captureQueueDepth(output.width, output.height);
    const auto streamConfiguration =
        makeStreamConfiguration(output.width, output.height, sourceFPS, queueDepth, configuration.codec);

    logInfo("DISPLAY][PIXEL_MODE",
            displayGeometryDescription(geometry) + " sc_display=" + sizeText(display.width, display.height) +
                " request=" + sizeText(configuration.requestedWidth, configuration.requestedHeight) +
                " limit=" + sizeText(limitWidth, limitHeight) +
                " output=" + sizeText(output.width, output.height));
    logInfo("VIDEO][CAPTURE", "configured output_fps=" + std::to_string(configuration.fps) +
                                  " source_request_fps=" + std::to_string(sourceFPS) +
                                  " target_fps=" + std::to_string(targetFPS) + " hidden=" + flag(hidden) +
                                  " queue_depth=" + std::to_string(streamConfiguration.queueDepth) +
                                  " quality=" + logName(configuration.codec) +
                                  " cursor=excluded source_backing=" + sizeText(desktopWidth, desktopHeight) +
                                  " output=" + sizeText(output.width, output.height));

    uint64_t token = 0;
    {
        std::lock_guard lock(lock_);
        token = ++lastStreamToken_;
    }
    std::weak_ptr<ScreenCaptureService> weak = weak_from_this();
    std::string error;
    auto stream = backend_->makeStream(
        display.displayID, streamConfiguration, sampleQueue_,
        [weak, token](const platform::CaptureSample& sample) {
            if (auto self = weak.lock()) self->handleSample(token, sample);
        },
        [weak, token](const std::string& stopError) {
            if (auto self = weak.lock()) self->handleStreamStop(token, stopError);
        },
        error);
    if (!stream) {
        emit(ScreenCaptureEvent::error(startFailedPrefix + error), generation);
        return done();
    }
    {
        std::lock_guard lock(lock_);
        if (!isCurrentLocked(generation)) return done();  // the unstarted stream goes with this scope
        stream_ = stream;
        streamToken_ = token;
        changesContinue_ = false;
        configuredWidth_ = output.width;
        configuredHeight_ = output.height;
        desktopWidth_ = desktopWidth;
        desktopHeight_ = desktopHeight;
        sourceFPS = sourceRequestFPS_;
    }
    if (configuration.codec == VideoCodecMode::mjpeg444FourTile) {
        logInfo("VIDEO][ULTRA][CAPTURE",
                "generation=" + g + " pacing=source-direct idle_repeat=disabled source_request_fps=" +
                    std::to_string(sourceFPS));
    } else {
        armHeartbeatTimer(generation);
        logInfo("VIDEO][CAPTURE][H264_LOW_LATENCY",
                "generation=" + g + " pacing=source-direct idle_repeat=raw-heartbeat-1s source_request_fps=" +
                    std::to_string(sourceFPS) + " mailbox=latest-only in_flight=1");
    }
    emit(ScreenCaptureEvent::prepared(output.width, output.height, desktopWidth, desktopHeight), generation);

    if (auto startError = stream->startCapture()) {
        emit(ScreenCaptureEvent::error(startFailedPrefix + *startError), generation);
        return done();
    }
    uint64_t viewSequence = 0;
    {
        std::lock_guard lock(lock_);
        if (!isCurrentLocked(generation)) {
            stream->stopCapture();
            return done();
        }
        hidden = controllerHidden_;
        viewSequence = visibilitySequence_;
        targetFPS = targetOutputFPS_;
        sourceFPS = sourceRequestFPS_;
    }
    applyCadence(stream, output.width, output.height, targetFPS, sourceFPS,
                 captureQueueDepth(output.width, output.height), hidden, viewSequence, generation);
    emit(ScreenCaptureEvent::started(), generation);
    done();
}

void ScreenCaptureService::applyCadence(const std::shared_ptr<platform::CaptureStream>& stream, int64_t width,
                                        int64_t height, int64_t targetFPS, int64_t sourceFPS,
                                        int64_t queueDepth, bool hidden, uint64_t viewSequence,
                                        SessionGeneration generation) {
    VideoCodecMode codec;
    {
        std::lock_guard lock(lock_);
        if (!isCurrentLocked(generation)) return;
        codec = configuredCodec_;
    }
    const auto g = std::to_string(generation.rawValue);
    const auto failure =
        stream->updateConfiguration(makeStreamConfiguration(width, height, sourceFPS, queueDepth, codec));
    if (failure) {
        logMessage("WARN", "VIDEO][CAPTURE][CADENCE",
                   "generation=" + g + " hidden=" + flag(hidden) + " view_seq=" +
                       std::to_string(viewSequence) + " action=update-failed error=" + *failure);
        return;
    }
    {
        std::lock_guard lock(lock_);
        if (!isCurrentLocked(generation)) return;
    }
    const int64_t intervalMs = sourceFPS > 1000 ? 0 : 1000 / std::max<int64_t>(sourceFPS, 1);
    logInfo("VIDEO][CAPTURE][CADENCE",
            "generation=" + g + " hidden=" + flag(hidden) + " view_seq=" + std::to_string(viewSequence) +
                " source_request_fps=" + std::to_string(sourceFPS) +
                " output_fps=" + std::to_string(targetFPS) + " interval_ms=" + std::to_string(intervalMs) +
                " queue_depth=" + std::to_string(queueDepth) + " action=applied");
}

void ScreenCaptureService::updateVisibility(bool hidden, uint64_t viewSequence,
                                            SessionGeneration generation) {
    std::shared_ptr<platform::CaptureStream> stream;
    int64_t width = 0, height = 0, targetFPS = 0, sourceFPS = 0, queueDepth = 0;
    std::optional<TimerHandle> cancelled;
    bool rearm = false;
    {
        std::lock_guard lock(lock_);
        if (!isCurrentLocked(generation) || viewSequence < visibilitySequence_) return;
        visibilitySequence_ = viewSequence;
        controllerHidden_ = hidden;
        targetOutputFPS_ = sourceRequestFPS_ = hidden ? 1 : std::max<int64_t>(configuredFPS_, 1);
        resetStatisticsWindowLocked();
        stream = stream_;
        width = configuredWidth_;
        height = configuredHeight_;
        targetFPS = targetOutputFPS_;
        sourceFPS = sourceRequestFPS_;
        queueDepth = captureQueueDepth(std::max<int64_t>(width, 1), std::max<int64_t>(height, 1));
        if (configuredCodec_ == VideoCodecMode::mjpeg444FourTile) {
            cancelled = std::move(heartbeatTimer_);
            heartbeatTimer_.reset();
        } else {
            rearm = true;
        }
    }
    if (cancelled) cancelled->cancel();
    if (rearm) armHeartbeatTimer(generation);
    if (stream && width > 0 && height > 0) {
        taskQueue_->post([weak = weak_from_this(), stream, width, height, targetFPS, sourceFPS, queueDepth,
                          hidden, viewSequence, generation] {
            if (auto self = weak.lock()) {
                self->applyCadence(stream, width, height, targetFPS, sourceFPS, queueDepth, hidden,
                                   viewSequence, generation);
            }
        });
        return;
    }
    logInfo("VIDEO][CAPTURE][CADENCE",
            "generation=" + std::to_string(generation.rawValue) + " hidden=" + flag(hidden) + " view_seq=" +
                std::to_string(viewSequence) + " source_request_fps=" + std::to_string(sourceFPS) +
                " output_fps=" + std::to_string(targetFPS) + " action=defer-until-stream-ready");
}

void ScreenCaptureService::handleStreamStop(uint64_t streamToken, const std::string& error) {
    std::optional<SessionGeneration> generation;
    {
        std::lock_guard lock(lock_);
        if (streamToken != streamToken_) return;
        generation = activeGeneration_;
    }
    if (generation) emit(ScreenCaptureEvent::error("ScreenCaptureKit stopped: " + error), *generation);
}

void ScreenCaptureService::resetStatisticsWindowLocked() {
    sourceFramesSinceLog_ = forwardedFramesSinceLog_ = heartbeatFramesSinceLog_ =
        skippedStatusFramesSinceLog_ = 0;
    maximumSourceGapMilliseconds_ = 0;
    lastSourceFrameUptime_ = 0;
    captureLogStart_ = now();
}

std::string ScreenCaptureService::statisticsLineLocked(SessionGeneration generation, const char* mode) const {
    const double seconds = std::max(now() - captureLogStart_, 0.001);
    char text[512];
    std::snprintf(
        text, sizeof text,
        "generation=%llu source_request_fps=%d target_fps=%d hidden=%d source_fps=%.2f forwarded_fps=%.2f "
        "heartbeat=%llu skipped_status=%llu max_source_gap_ms=%.1f",
        static_cast<unsigned long long>(generation.rawValue), static_cast<int>(sourceRequestFPS_),
        static_cast<int>(targetOutputFPS_), controllerHidden_ ? 1 : 0,
        static_cast<double>(sourceFramesSinceLog_) / seconds,
        static_cast<double>(forwardedFramesSinceLog_) / seconds,
        static_cast<unsigned long long>(heartbeatFramesSinceLog_),
        static_cast<unsigned long long>(skippedStatusFramesSinceLog_), maximumSourceGapMilliseconds_);
    return std::string(text) + " mode=" + mode + " cursor=excluded";
}

void ScreenCaptureService::handleSample(uint64_t streamToken, const platform::CaptureSample& sample) {
    // A picture that is not handed on breaks the chain of changed regions: the
    // next frame's would not cover what this one changed.
    struct DroppedPicture {
        ScreenCaptureService& self;
        bool pending;
        ~DroppedPicture() {
            if (!pending) return;
            std::lock_guard lock(self.lock_);
            self.changesContinue_ = false;
        }
    } dropped{*this, sample.imageBuffer != nullptr};
    {
        std::lock_guard lock(lock_);
        if (!stream_ || streamToken != streamToken_ || stopping_) return;
    }
    const auto status = sample.status;
    const bool locked = isScreenLocked();
    {
        std::lock_guard lock(lock_);
        if (locked && configuredCodec_ == VideoCodecMode::h264 && hasForwardedLockedScreenshot_) {
            ++skippedStatusFramesSinceLog_;
            logInfoRateLimited("VIDEO][CAPTURE][LOCK_SCREEN",
                               "continuous_stream_suppressed=1 reason=single-source-screenshot-mode",
                               "lock-screen-single-source-suppress", 2.0);
            return;
        }
        if (status && !locked) {
            if (*status >= platform::captureFrameStatusBlank ||
                (*status == platform::captureFrameStatusIdle && hasForwardedSourceFrame_)) {
                ++skippedStatusFramesSinceLog_;
                return;
            }
        }
    }
    if (!sample.imageBuffer) return;

    SessionGeneration generation;
    int64_t fps = 30, width = 0, height = 0, desktopWidth = 0, desktopHeight = 0;
    bool firstBuffer = false;
    {
        std::lock_guard lock(lock_);
        if (!activeGeneration_ || stopping_) return;
        ++sourceFramesSinceLog_;
        const double uptime = now();
        if (lastSourceFrameUptime_ > 0) {
            maximumSourceGapMilliseconds_ =
                std::max(maximumSourceGapMilliseconds_, (uptime - lastSourceFrameUptime_) * 1000);
        }
        lastSourceFrameUptime_ = uptime;
        firstBuffer = !firstPixelBufferLogged_;
        firstPixelBufferLogged_ = true;
        generation = *activeGeneration_;
        fps = configuredFPS_;
        width = configuredWidth_;
        height = configuredHeight_;
        desktopWidth = desktopWidth_;
        desktopHeight = desktopHeight_;
    }
    if (firstBuffer) {
        const auto& buffer = *sample.imageBuffer;
        const uint32_t fourCC = pixelFormatFourCC(buffer);
        const std::string transfer = sample.transferFunction.value_or("nil");
        const std::string primaries = sample.colorPrimaries.value_or("nil");
        logInfo("VIDEO][CAPTURE][FIRST_BUFFER",
                "generation=" + std::to_string(generation.rawValue) +
                    " actual=" + sizeText(buffer.width(), buffer.height()) +
                    " configured=" + sizeText(width, height) + " fourcc=" + fourCCText(fourCC) +
                    " range=" + (fourCC == pixelFormat420f ? "full" : "other") + " transfer=" + transfer +
                    " primaries=" + primaries);
        if (isHDRTransferFunction(sample.transferFunction)) {
            bool notify = false;
            {
                std::lock_guard lock(lock_);
                if (activeGeneration_ && *activeGeneration_ == generation && !hdrNotificationSent_) {
                    hdrNotificationSent_ = true;
                    notify = true;
                }
            }
            if (notify) {
                emit(ScreenCaptureEvent::hdrDetected("transfer=" + transfer + " primaries=" + primaries),
                     generation);
            }
            return;
        }
    }

    CapturedScreenFrame frame{sample.imageBuffer,
                              sample.presentationTime,
                              {1, static_cast<int32_t>(fps)},
                              width,
                              height,
                              desktopWidth,
                              desktopHeight,
                              generation,
                              false,
                              std::nullopt};
    FrameHandler handler;
    std::optional<std::string> statistics;
    VideoCodecMode codec;
    {
        std::lock_guard lock(lock_);
        if (!activeGeneration_ || *activeGeneration_ != generation || stopping_) return;
        if (changesContinue_ && sample.changedRegions) {
            frame.changedRegions = streamRegions(*sample.changedRegions, *sample.imageBuffer, width, height);
        }
        changesContinue_ = true;
        dropped.pending = false;
        codec = configuredCodec_;
        if (codec == VideoCodecMode::h264) latestFrame_ = frame;
        hasForwardedSourceFrame_ = true;
        ++forwardedFramesSinceLog_;
        lastForwardedFrameUptime_ = now();
        if (now() - captureLogStart_ >= statisticsWindowSeconds) {
            statistics = statisticsLineLocked(
                generation, codec == VideoCodecMode::h264 ? "h264-source-direct" : "ultra-source-direct");
            resetStatisticsWindowLocked();
        }
        handler = frameHandler_;
    }
    if (handler) handler(frame);
    if (statistics) {
        logInfo(codec == VideoCodecMode::h264 ? "VIDEO][CAPTURE][SOURCE_DIRECT" : "VIDEO][ULTRA][CAPTURE",
                *statistics);
    }
}

void ScreenCaptureService::armHeartbeatTimer(SessionGeneration generation) {
    auto timer =
        heartbeatQueue_->postRepeating(heartbeatIntervalSeconds, [weak = weak_from_this(), generation] {
            if (auto self = weak.lock()) self->heartbeatTick(generation);
        });
    std::optional<TimerHandle> replaced;
    {
        std::lock_guard lock(lock_);
        if (isCurrentLocked(generation) && configuredCodec_ == VideoCodecMode::h264) {
            replaced = std::move(heartbeatTimer_);
            heartbeatTimer_ = timer;
            timer = TimerHandle();
        }
    }
    if (replaced) replaced->cancel();
    timer.cancel();
}

void ScreenCaptureService::heartbeatTick(SessionGeneration generation) {
    if (lockScreenTick(generation)) return;
    std::optional<CapturedScreenFrame> repeat;
    FrameHandler handler;
    std::optional<std::string> statistics;
    {
        std::lock_guard lock(lock_);
        const double uptime = now();
        if (!isCurrentLocked(generation) || configuredCodec_ != VideoCodecMode::h264 ||
            unlockRecoveryInFlight_ || !frameHandler_ || !latestFrame_ || !hasForwardedSourceFrame_ ||
            uptime - lastForwardedFrameUptime_ < repeatAfterSeconds) {
            return;
        }
        lastForwardedFrameUptime_ = uptime;
        ++heartbeatFramesSinceLog_;
        if (uptime - captureLogStart_ >= statisticsWindowSeconds) {
            statistics = statisticsLineLocked(generation, "h264-source-direct");
            resetStatisticsWindowLocked();
        }
        repeat = *latestFrame_;
        repeat->isHeartbeat = true;
        repeat->changedRegions.reset();
        handler = frameHandler_;
    }
    handler(*repeat);
    if (statistics) logInfo("VIDEO][CAPTURE][SOURCE_DIRECT", *statistics);
}

bool ScreenCaptureService::lockScreenTick(SessionGeneration generation) {
    const bool locked = isScreenLocked();
    const double uptime = now();
    int64_t width = 0, height = 0, desktopWidth = 0, desktopHeight = 0;
    uint64_t sequence = 0;
    {
        std::lock_guard lock(lock_);
        if (!isCurrentLocked(generation) || configuredCodec_ != VideoCodecMode::h264) return false;
        if (locked != lastLockState_) {
            const bool hadForwarded = hasForwardedLockedScreenshot_;
            lastLockState_ = locked;
            lastLockedSnapshotUptime_ = 0;
            lockScreenshotInFlight_ = false;
            hasForwardedLockedScreenshot_ = false;
            logInfo("VIDEO][CAPTURE][LOCK_SCREEN",
                    "generation=" + std::to_string(generation.rawValue) + " locked=" + flag(locked) +
                        " action=" +
                        (locked ? "enable-10fps-sck-screenshot-single-source"
                                : "disable-sck-screenshot-and-restart-stream"));
            if (!locked) {
                if (hadForwarded && !unlockRecoveryInFlight_) {
                    unlockRecoveryInFlight_ = true;
                    const uint64_t serial = ++unlockRecoverySerial_;
                    taskQueue_->post([weak = weak_from_this(), generation, serial] {
                        if (auto self = weak.lock()) self->restartStreamAfterUnlock(generation, serial);
                    });
                }
                return false;
            }
        }
        if (!locked) return false;
        if (uptime - lastLockedSnapshotUptime_ < lockScreenshotIntervalSeconds || lockScreenshotInFlight_)
            return false;
        lastLockedSnapshotUptime_ = uptime;
        lockScreenshotInFlight_ = true;
        sequence = ++lockScreenshotSequence_;
        width = configuredWidth_;
        height = configuredHeight_;
        desktopWidth = desktopWidth_;
        desktopHeight = desktopHeight_;
    }
    taskQueue_->post(
        [weak = weak_from_this(), generation, width, height, desktopWidth, desktopHeight, sequence] {
            if (auto self = weak.lock()) {
                self->captureLockScreenshot(generation, width, height, desktopWidth, desktopHeight, sequence);
            }
        });
    return true;
}

void ScreenCaptureService::captureLockScreenshot(SessionGeneration generation, int64_t width, int64_t height,
                                                 int64_t desktopWidth, int64_t desktopHeight,
                                                 uint64_t sequence) {
    std::string error;
    PixelBufferRef buffer;
    if (auto content = backend_->shareableContent(error)) {
        if (content->displays.empty()) {
            error = "no display";
        } else {
            const uint32_t mainID = displays_->mainDisplayID();
            auto chosen = std::find_if(content->displays.begin(), content->displays.end(),
                                       [&](const auto& d) { return d.displayID == mainID; });
            const auto& display = chosen != content->displays.end() ? *chosen : content->displays.front();
            buffer = backend_->screenshot(display.displayID, std::max<int64_t>(width, 2),
                                          std::max<int64_t>(height, 2), error);
            if (!buffer && error.empty()) error = "pixel buffer conversion failed";
        }
    }
    if (buffer) {
        return forwardLockScreenshot(std::move(buffer), generation, width, height, desktopWidth,
                                     desktopHeight, sequence, "SCScreenshotManager");
    }
    {
        std::lock_guard lock(lock_);
        lockScreenshotInFlight_ = false;
    }
    logRateLimited("WARN", "VIDEO][CAPTURE][LOCK_SCREEN",
                   "generation=" + std::to_string(generation.rawValue) + " screenshot_error=" + error +
                       " action=wait-next-100ms",
                   2.0, "lock-screen-sck-screenshot-error-" + std::to_string(generation.rawValue));
}

void ScreenCaptureService::forwardLockScreenshot(PixelBufferRef buffer, SessionGeneration generation,
                                                 int64_t width, int64_t height, int64_t desktopWidth,
                                                 int64_t desktopHeight, uint64_t sequence,
                                                 const std::string& backend) {
    const double uptime = now();
    FrameHandler handler;
    std::optional<CapturedScreenFrame> frame;
    {
        std::lock_guard lock(lock_);
        lockScreenshotInFlight_ = false;
        if (!isCurrentLocked(generation) || !lastLockState_ || !frameHandler_) return;
        frame = CapturedScreenFrame{std::move(buffer),
                                    {static_cast<int64_t>(uptime * 1000), 1000},
                                    {1, 10},
                                    std::max<int64_t>(width, 2),
                                    std::max<int64_t>(height, 2),
                                    std::max<int64_t>(desktopWidth, 2),
                                    std::max<int64_t>(desktopHeight, 2),
                                    generation,
                                    false,
                                    std::nullopt};
        latestFrame_ = frame;
        hasForwardedLockedScreenshot_ = true;
        changesContinue_ = false;
        lastForwardedFrameUptime_ = uptime;
        ++forwardedFramesSinceLog_;
        ++lockSnapshotFramesSinceLog_;
        handler = frameHandler_;
    }
    handler(*frame);
    logInfoRateLimited("VIDEO][CAPTURE][LOCK_SCREEN",
                       "generation=" + std::to_string(generation.rawValue) + " screenshot_forwarded=1 seq=" +
                           std::to_string(sequence) + " backend=" + backend + " fps_cap=10",
                       "lock-screen-screenshot-live-" + std::to_string(generation.rawValue), 1.0);
}

void ScreenCaptureService::restartStreamAfterUnlock(SessionGeneration generation, uint64_t serial) {
    std::shared_ptr<platform::CaptureStream> stream;
    std::optional<ScreenCaptureConfiguration> configuration;
    {
        std::lock_guard lock(lock_);
        if (!isCurrentLocked(generation) || !unlockRecoveryInFlight_) {
            unlockRecoveryInFlight_ = false;
            return;
        }
        stream = stream_;
        configuration = activeConfiguration_;
    }
    const double begin = now();
    const auto prefix =
        "generation=" + std::to_string(generation.rawValue) + " serial=" + std::to_string(serial);
    logInfo("VIDEO][CAPTURE][UNLOCK_RECOVERY", prefix + " action=restart-scstream begin=1");
    if (stream) {
        if (auto failure = stream->stopCapture()) {
            logMessage("WARN", "VIDEO][CAPTURE][UNLOCK_RECOVERY",
                       prefix + " old_stop_error=" + *failure + " action=continue-rebuild");
        }
    }
    {
        std::lock_guard lock(lock_);
        if (!isCurrentLocked(generation) || !unlockRecoveryInFlight_ || !configuration) return;
        stream_.reset();
        streamToken_ = 0;
        resetStatisticsWindowLocked();
        firstPixelBufferLogged_ = false;
    }
    buildStream(*configuration, 0, [weak = weak_from_this(), generation, serial, begin] {
        auto self = weak.lock();
        if (!self) return;
        bool current = false;
        double elapsed = 0;
        {
            std::lock_guard lock(self->lock_);
            self->unlockRecoveryInFlight_ = false;
            current = self->isCurrentLocked(generation);
            elapsed = (self->now() - begin) * 1000;
        }
        if (!current) return;
        char text[160];
        std::snprintf(text, sizeof text,
                      "generation=%llu serial=%llu action=restart-scstream complete=1 elapsed_ms=%.1f",
                      static_cast<unsigned long long>(generation.rawValue),
                      static_cast<unsigned long long>(serial), elapsed);
        logInfo("VIDEO][CAPTURE][UNLOCK_RECOVERY", text);
    });
}

}  // namespace kavro
