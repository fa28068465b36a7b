#include "video_send/LoginWindowSnapshotCaptureService.h"

#include <algorithm>
#include <cmath>

#include "base/ThreadPoolExecutor.h"
#include "platform/DisplayRuntimeLibrary.h"
#include "platform/Displays.h"
#include "platform/LoginWindowImages.h"
#include "platform/PixelConversion.h"
#include "runtime/Logger.h"

namespace kavro {

namespace {
constexpr const char* snapshotTag = "VIDEO][CAPTURE][LOGIN_SNAPSHOT";
constexpr const char* windowListBackend = "CGWindowListCreateImage/LoginWindowGraphics";
constexpr const char* displayImageBackend = "CGDisplayCreateImage/LoginWindowGraphicsFallback";
constexpr double cacheMaxAgeSeconds = 20;

int64_t evenFloor(int64_t value) {
    return value - value % 2;
}

std::string sizeText(int64_t width, int64_t height) {
    return std::to_string(width) + "x" + std::to_string(height);
}
}  // namespace

LoginWindowGraphicsFrameCache& LoginWindowGraphicsFrameCache::shared() {
    static LoginWindowGraphicsFrameCache cache;
    return cache;
}

void LoginWindowGraphicsFrameCache::store(PixelBufferRef image, std::string backend) {
    std::lock_guard lock(lock_);
    entry_ = Entry{std::move(image), std::move(backend), clock_.now()};
}

std::optional<LoginWindowGraphicsFrameCache::Entry> LoginWindowGraphicsFrameCache::latestEntry(
    double maxAgeSeconds) const {
    std::lock_guard lock(lock_);
    if (!entry_) return std::nullopt;
    const double age = std::chrono::duration<double>(clock_.now() - entry_->capturedAt).count();
    if (age > maxAgeSeconds) return std::nullopt;
    return entry_;
}

PixelBufferRef makePixelBuffer(const PixelBufferRef& image, int64_t width, int64_t height) {
    if (!image) return nullptr;
    return platform::scaledBGRACopy(*image, static_cast<int>(width), static_cast<int>(height));
}

CaptureSize loginWindowFittedSize(int64_t width, int64_t height) {
    const double scale = std::min({1920.0 / static_cast<double>(std::max<int64_t>(width, 1)),
                                   1080.0 / static_cast<double>(std::max<int64_t>(height, 1)), 1.0});
    const auto side = [&](int64_t value) {
        return std::max<int64_t>(
            evenFloor(static_cast<int64_t>(std::floor(static_cast<double>(value) * scale))), 2);
    };
    return {side(width), side(height)};
}

std::shared_ptr<LoginWindowSnapshotCaptureService> LoginWindowSnapshotCaptureService::create(
    std::shared_ptr<const platform::DisplayServices> displays,
    std::shared_ptr<platform::LoginWindowImageSource> loginWindowImages,
    std::shared_ptr<const platform::DisplayRuntimeLibrary> displayRuntime, Options options) {
    return std::shared_ptr<LoginWindowSnapshotCaptureService>(new LoginWindowSnapshotCaptureService(
        std::move(displays), std::move(loginWindowImages), std::move(displayRuntime), std::move(options)));
}

LoginWindowSnapshotCaptureService::LoginWindowSnapshotCaptureService(
    std::shared_ptr<const platform::DisplayServices> displays,
    std::shared_ptr<platform::LoginWindowImageSource> loginWindowImages,
    std::shared_ptr<const platform::DisplayRuntimeLibrary> displayRuntime, Options options)
    : displays_(std::move(displays)),
      loginWindowImages_(std::move(loginWindowImages)),
      displayRuntime_(std::move(displayRuntime)),
      queue_(options.queue ? options.queue
                           : std::make_shared<SerialQueue>("com.kavro.capture.loginwindow.snapshot")),
      cache_(options.cache ? *options.cache : LoginWindowGraphicsFrameCache::shared()) {}

LoginWindowSnapshotCaptureService::~LoginWindowSnapshotCaptureService() {
    std::lock_guard lock(lock_);
    if (timer_) timer_->cancel();
}

void LoginWindowSnapshotCaptureService::start(ScreenCaptureConfiguration configuration,
                                              FrameHandler frameHandler, EventHandler eventHandler) {
    stop();
    const auto bootstrap = cache_.latestEntry(cacheMaxAgeSeconds);
    const uint32_t mainID = displays_->mainDisplayID();
    const auto& services = displays_;
    const int64_t displayWidth = mainID != 0 ? evenFloor(services->pixelsWide(mainID)) : 0;
    const int64_t displayHeight = mainID != 0 ? evenFloor(services->pixelsHigh(mainID)) : 0;
    const int64_t desktopWidth = evenFloor(bootstrap ? bootstrap->image->width() : displayWidth);
    const int64_t desktopHeight = evenFloor(bootstrap ? bootstrap->image->height() : displayHeight);
    const bool ready = desktopWidth >= 640 && desktopHeight >= 480;
    const CaptureSize output = ready ? loginWindowFittedSize(desktopWidth, desktopHeight) : CaptureSize{0, 0};
    const int64_t fps = std::clamp<int64_t>(configuration.fps, 2, 10);
    const auto generation = configuration.generation;
    const auto g = std::to_string(generation.rawValue);
    {
        std::lock_guard lock(lock_);
        activeGeneration_ = generation;
        frameHandler_ = frameHandler;
        eventHandler_ = eventHandler;
        outputWidth_ = output.width;
        outputHeight_ = output.height;
        desktopWidth_ = ready ? desktopWidth : 0;
        desktopHeight_ = ready ? desktopHeight : 0;
        captureFPS_ = fps;
        frameNumber_ = 0;
        firstFrameLogged_ = false;
        consecutiveNilImages_ = 0;
    }
    if (ready) {
        logInfo(snapshotTag, "prepared generation=" + g +
                                 " desktop=" + sizeText(desktopWidth, desktopHeight) +
                                 " output=" + sizeText(output.width, output.height) +
                                 " fps=" + std::to_string(fps) + " pixel_format=BGRA initial_backend=" +
                                 (bootstrap ? bootstrap->backend : std::string("display-ready")) +
                                 " bootstrap_cache=" + (bootstrap ? "1" : "0") + " direct_display_runtime=" +
                                 (displayRuntime_->displayCreateImageAvailable() ? "1" : "0"));
        if (eventHandler) {
            eventHandler(
                ScreenCaptureEvent::prepared(output.width, output.height, desktopWidth, desktopHeight),
                generation);
            eventHandler(ScreenCaptureEvent::started(), generation);
        }
    } else {
        logMessage("WARN", "STARTUP][LOGINWINDOW][DISPLAY_WAIT",
                   "generation=" + g + " cg_main=" + std::to_string(mainID) +
                       " cg_size=" + sizeText(displayWidth, displayHeight) +
                       " cache=" + (bootstrap ? "1" : "0") + " action=wait-real-display-no-2x2-encoder");
    }
    // The first tick runs at once, then one per period.
    const double period = static_cast<double>(1000 / fps) / 1000.0;
    std::weak_ptr<LoginWindowSnapshotCaptureService> weak = weak_from_this();
    auto tick = [weak, generation] {
        if (auto self = weak.lock()) self->captureTick(generation);
    };
    queue_->post(tick);
    auto timer = queue_->postRepeating(period, tick);
    {
        std::lock_guard lock(lock_);
        timer_ = timer;
    }
    logInfo(
        snapshotTag,
        "timer-started generation=" + g +
            " backend=CGDisplayCreateImage+CGWindowListFallback policy=wait-real-display-no-socket-churn");
}

void LoginWindowSnapshotCaptureService::stop() {
    std::optional<TimerHandle> timer;
    std::optional<SessionGeneration> generation;
    EventHandler eventHandler;
    {
        std::lock_guard lock(lock_);
        timer = std::move(timer_);
        timer_.reset();
        generation = activeGeneration_;
        activeGeneration_.reset();
        eventHandler = std::move(eventHandler_);
        eventHandler_ = nullptr;
        frameHandler_ = nullptr;
        outputWidth_ = outputHeight_ = desktopWidth_ = desktopHeight_ = 0;
        frameNumber_ = 0;
        firstFrameLogged_ = false;
        consecutiveNilImages_ = 0;
    }
    if (!timer) return;
    timer->cancel();
    if (generation && eventHandler) eventHandler(ScreenCaptureEvent::stopped(), *generation);
}

void LoginWindowSnapshotCaptureService::updateVisibility(bool hidden, uint64_t viewSequence,
                                                         SessionGeneration generation) {
    {
        std::lock_guard lock(lock_);
        if (!activeGeneration_ || *activeGeneration_ != generation) return;
    }
    const auto g = std::to_string(generation.rawValue);
    logInfoRateLimited(snapshotTag,
                       "visibility generation=" + g + " requested_hidden=" + (hidden ? "1" : "0") +
                           " view_seq=" + std::to_string(viewSequence) +
                           " applied_hidden=0 policy=always-on-loginwindow",
                       "login-snapshot-visibility-" + g, 10.0);
}

void LoginWindowSnapshotCaptureService::captureTick(SessionGeneration generation) {
    FrameHandler frameHandler;
    int64_t frameNumber = 0, fps = 10;
    {
        std::lock_guard lock(lock_);
        if (!activeGeneration_ || *activeGeneration_ != generation || !frameHandler_) return;
        frameHandler = frameHandler_;
        frameNumber = frameNumber_++;
        fps = captureFPS_;
    }
    const auto g = std::to_string(generation.rawValue);
    const uint32_t mainID = displays_->mainDisplayID();
    std::string backend;
    PixelBufferRef image = loginWindowImages_->windowListImage();
    if (image) {
        backend = windowListBackend;
    } else if (mainID != 0) {
        image = displayRuntime_->displayCreateImage(mainID);
        if (image) backend = displayImageBackend;
    }
    if (image) {
        cache_.store(image, backend);
    } else if (auto entry = cache_.latestEntry(cacheMaxAgeSeconds)) {
        image = entry->image;
        backend = entry->backend + "+cached";
    } else {
        int64_t count = 0;
        {
            std::lock_guard lock(lock_);
            count = ++consecutiveNilImages_;
        }
        logRateLimited("WARN", snapshotTag,
                       "snapshot=nil generation=" + g + " consecutive=" + std::to_string(count) + " cache=0",
                       2.0, "login-snapshot-nil-" + g);
        if (count == 50 || count % 100 == 0) {
            logMessage("WARN", "STARTUP][LOGINWINDOW][DISPLAY_WAIT",
                       "generation=" + g + " snapshot_nil_count=" + std::to_string(count) +
                           " cg_main=" + std::to_string(mainID) + " action=continue-wait-no-session-restart");
        }
        return;
    }

    int64_t outputWidth = 0, outputHeight = 0, desktopWidth = 0, desktopHeight = 0;
    {
        std::lock_guard lock(lock_);
        consecutiveNilImages_ = 0;
        outputWidth = outputWidth_;
        outputHeight = outputHeight_;
        desktopWidth = desktopWidth_;
        desktopHeight = desktopHeight_;
    }
    if (!(outputWidth > 1 && outputHeight > 1 && desktopWidth > 1 && desktopHeight > 1)) {
        const int64_t width = evenFloor(image->width());
        const int64_t height = evenFloor(image->height());
        if (width < 640 || height < 480) {
            logRateLimited("WARN", "STARTUP][LOGINWINDOW][DISPLAY_WAIT",
                           "generation=" + g + " captured_geometry=" + sizeText(width, height) +
                               " backend=" + backend + " action=reject-placeholder",
                           2.0, "login-snapshot-placeholder-" + g);
            return;
        }
        const auto fitted = loginWindowFittedSize(width, height);
        EventHandler eventHandler;
        {
            std::lock_guard lock(lock_);
            if (activeGeneration_ && *activeGeneration_ == generation) {
                outputWidth_ = fitted.width;
                outputHeight_ = fitted.height;
                desktopWidth_ = width;
                desktopHeight_ = height;
                eventHandler = eventHandler_;
            }
        }
        outputWidth = fitted.width;
        outputHeight = fitted.height;
        desktopWidth = width;
        desktopHeight = height;
        logInfo("STARTUP][LOGINWINDOW][DISPLAY_READY",
                "generation=" + g + " backend=" + backend + " desktop=" + sizeText(width, height) +
                    " output=" + sizeText(fitted.width, fitted.height) + " action=start-encoder-now");
        if (eventHandler) {
            eventHandler(ScreenCaptureEvent::prepared(fitted.width, fitted.height, width, height),
                         generation);
            eventHandler(ScreenCaptureEvent::started(), generation);
        }
    }
    auto buffer = makePixelBuffer(image, outputWidth, outputHeight);
    if (!buffer) {
        logRateLimited("ERROR", snapshotTag,
                       "BGRA pixel-buffer conversion failed generation=" + g +
                           " source=" + sizeText(image->width(), image->height()) +
                           " output=" + sizeText(outputWidth, outputHeight),
                       2.0, "login-snapshot-convert-" + g);
        return;
    }
    bool logFirst = false;
    {
        std::lock_guard lock(lock_);
        logFirst = !firstFrameLogged_;
        firstFrameLogged_ = true;
    }
    if (logFirst) {
        logInfo("VIDEO][CAPTURE][LOGIN_SNAPSHOT][FIRST_BUFFER",
                "generation=" + g + " actual=" + sizeText(buffer->width(), buffer->height()) +
                    " fourcc=BGRA source=" + sizeText(image->width(), image->height()) +
                    " backend=" + backend);
    }
    const auto timescale = static_cast<int32_t>(fps < 2 ? 1 : fps);
    frameHandler(CapturedScreenFrame{std::move(buffer),
                                     {frameNumber, timescale},
                                     {1, timescale},
                                     outputWidth,
                                     outputHeight,
                                     desktopWidth,
                                     desktopHeight,
                                     generation,
                                     false,
                                     std::nullopt});  // a whole screenshot: every region changed
}

}  // namespace kavro
