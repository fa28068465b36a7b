#include "platform/linux/x11/X11ScreenCapture.h"

#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "base/CFree.h"
#include "base/ThreadPoolExecutor.h"
#include "platform/Displays.h"
#include "platform/PixelConversion.h"
#include "platform/ScreenFrameWriter.h"

namespace kavro::platform {

namespace {

using SteadyClock = std::chrono::steady_clock;

// XDestroyImage is a macro, which no deleter can name.
void destroyImage(XImage* image) {
    XDestroyImage(image);
}

bool isBGRX(const XImage* image) {
    return image && image->bits_per_pixel == 32 && image->byte_order == LSBFirst &&
           image->red_mask == 0xFF0000 && image->green_mask == 0x00FF00 && image->blue_mask == 0x0000FF;
}

MediaTime presentationTimeNow() {
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now().time_since_epoch()).count();
    return {static_cast<int64_t>(ns), 1000000000};
}

struct Region {
    int x = 0, y = 0, width = 0, height = 0;
};

Region regionOf(const DisplayServices& displays, uint32_t displayID) {
    const auto bounds = displays.bounds(displayID);
    return {static_cast<int>(bounds.x), static_cast<int>(bounds.y), static_cast<int>(bounds.width),
            static_cast<int>(bounds.height)};
}

class X11CaptureStream final : public CaptureStream {
  public:
    X11CaptureStream(Region region, CaptureStreamConfiguration configuration,
                     std::shared_ptr<Executor> sampleQueue, ScreenCaptureBackend::SampleHandler sampleHandler,
                     ScreenCaptureBackend::StopHandler stopHandler)
        : region_(region),
          configuration_(configuration),
          sampleQueue_(std::move(sampleQueue)),
          sampleHandler_(std::move(sampleHandler)),
          stopHandler_(std::move(stopHandler)) {}

    ~X11CaptureStream() override {
        stopCapture();
        releaseX();
        if (wakeFd_ >= 0) ::close(wakeFd_);
    }

    // Connection, shared-memory image and damage object; false with the reason.
    bool setUp(std::string& error) {
        wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wakeFd_ < 0) {
            error = "the capture's wake-up descriptor cannot be made";
            return false;
        }
        connection_ = X11Connection::open(error);
        if (!connection_) return false;
        Display* display = connection_->display();
        if (!XShmQueryExtension(display)) {
            error = "the X server has no MIT-SHM extension";
            return false;
        }
        int errorBase = 0;
        if (!XDamageQueryExtension(display, &damageEventBase_, &errorBase)) {
            error = "the X server has no DAMAGE extension";
            return false;
        }
        int major = 0, minor = 0;
        if (!XFixesQueryExtension(display, &major, &errorBase) ||
            !XFixesQueryVersion(display, &major, &minor)) {
            error = "the X server has no XFIXES extension";
            return false;
        }
        if (region_.width < 1 || region_.height < 1) {
            error = "the display is not on the X screen";
            return false;
        }
        const int screen = DefaultScreen(display);
        image_ = XShmCreateImage(display, DefaultVisual(display, screen), DefaultDepth(display, screen),
                                 ZPixmap, nullptr, &segment_, region_.width, region_.height);
        if (!image_ || !isBGRX(image_)) {
            error = "unsupported X visual (depth " + std::to_string(DefaultDepth(display, screen)) + ")";
            return false;
        }
        // The screen's mirror, then as much again for the changed rectangles' staging.
        const size_t mirrorBytes = static_cast<size_t>(image_->bytes_per_line) * image_->height;
        segment_.shmid = shmget(IPC_PRIVATE, 2 * mirrorBytes, IPC_CREAT | 0600);
        if (segment_.shmid < 0) {
            error = "shared memory for the capture cannot be created";
            return false;
        }
        segment_.shmaddr = image_->data = static_cast<char*>(shmat(segment_.shmid, nullptr, 0));
        // Removed now, freed when both sides have detached.
        shmctl(segment_.shmid, IPC_RMID, nullptr);
        if (segment_.shmaddr == reinterpret_cast<char*>(-1)) {
            segment_.shmaddr = image_->data = nullptr;
            error = "shared memory for the capture cannot be attached";
            return false;
        }
        staging_ =
            XShmCreateImage(display, DefaultVisual(display, screen), DefaultDepth(display, screen), ZPixmap,
                            segment_.shmaddr + mirrorBytes, &segment_, region_.width, region_.height);
        if (!staging_) {
            error = "the capture's staging image cannot be made";
            return false;
        }
        segment_.readOnly = False;
        if (!connection_->checked([&] { XShmAttach(display, &segment_); })) {
            error = "the X server cannot attach the capture's shared memory";
            return false;
        }
        attached_ = true;
        damage_ = XDamageCreate(display, connection_->root(), XDamageReportNonEmpty);
        damageParts_ = XFixesCreateRegion(display, nullptr, 0);
        XSync(display, False);
        return true;
    }

    std::optional<std::string> startCapture() override {
        std::lock_guard lock(mutex_);
        if (!connection_) return std::string("the capture stream was not set up");
        if (thread_.joinable()) return std::nullopt;
        stopping_ = false;
        thread_ = std::thread([this] { run(); });
        return std::nullopt;
    }

    std::optional<std::string> stopCapture() override {
        std::thread thread;
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            thread = std::move(thread_);
        }
        wake();
        if (thread.joinable()) {
            if (thread.get_id() == std::this_thread::get_id()) {
                thread.detach();
            } else {
                thread.join();
            }
        }
        return std::nullopt;
    }

    std::optional<std::string> updateConfiguration(const CaptureStreamConfiguration& configuration) override {
        if (configuration.width < 1 || configuration.height < 1) return std::string("invalid capture size");
        {
            std::lock_guard lock(mutex_);
            configuration_ = configuration;
        }
        wake();
        return std::nullopt;
    }

  private:
    void wake() {
        const uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(wakeFd_, &one, sizeof one);
    }

    // Sleeps until the deadline, a wake-up, or (when `forEvents`) an X event.
    void sleepUntil(SteadyClock::time_point deadline, bool forEvents) {
        const auto remaining = deadline - SteadyClock::now();
        if (remaining <= SteadyClock::duration::zero()) return;
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(remaining).count();
        const timespec timeout{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
        pollfd entries[2] = {{wakeFd_, POLLIN, 0}, {ConnectionNumber(connection_->display()), POLLIN, 0}};
        ::ppoll(entries, forEvents ? 2 : 1, &timeout, nullptr);
        if (entries[0].revents & POLLIN) {
            uint64_t count = 0;
            [[maybe_unused]] const auto read = ::read(wakeFd_, &count, sizeof count);
        }
    }

    void releaseX() {
        if (!connection_) return;
        Display* display = connection_->display();
        if (damage_) XDamageDestroy(display, damage_);
        if (damageParts_) XFixesDestroyRegion(display, damageParts_);
        if (attached_) XShmDetach(display, &segment_);
        XSync(display, False);
        for (XImage* image : {image_, staging_}) {
            if (!image) continue;
            image->data = nullptr;
            XDestroyImage(image);
        }
        if (segment_.shmaddr) shmdt(segment_.shmaddr);
        connection_.reset();
    }

    // Adds what changed on the display since the last call to `damage`, in
    // the display's pixels.
    void takeDamage(std::vector<PixelRegion>& damage) {
        Display* display = connection_->display();
        bool notified = false;
        while (XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type == damageEventBase_ + XDamageNotify) notified = true;
        }
        if (!notified) return;
        XDamageSubtract(display, damage_, None, damageParts_);
        int count = 0;
        const CHandle<XRectangle, XFree> rectangles(XFixesFetchRegion(display, damageParts_, &count));
        for (int i = 0; rectangles && i < count; ++i) {
            const auto& r = rectangles.get()[i];
            const auto inside = clippedRegion({r.x - region_.x, r.y - region_.y, r.width, r.height},
                                              region_.width, region_.height);
            if (inside.width > 0) damage.push_back(inside);
        }
    }

    // Brings the mirror up to date: whole, or only the changed rectangles
    // (each grabbed packed into the staging area, then copied into place).
    bool grabIntoMirror(bool whole, const std::vector<PixelRegion>& damage) {
        Display* display = connection_->display();
        if (whole) {
            return connection_->checked(
                [&] { XShmGetImage(display, connection_->root(), image_, region_.x, region_.y, AllPlanes); });
        }
        for (const auto& r : damage) {
            staging_->width = static_cast<int>(r.width);
            staging_->height = static_cast<int>(r.height);
            staging_->bytes_per_line = static_cast<int>(r.width) * 4;
            const bool grabbed = connection_->checked([&] {
                XShmGetImage(display, connection_->root(), staging_, region_.x + static_cast<int>(r.x),
                             region_.y + static_cast<int>(r.y), AllPlanes);
            });
            if (!grabbed) return false;
            const size_t rowBytes = static_cast<size_t>(r.width) * 4;
            for (int64_t row = 0; row < r.height; ++row) {
                std::memcpy(image_->data + static_cast<size_t>(r.y + row) * image_->bytes_per_line + 4 * r.x,
                            staging_->data + static_cast<size_t>(row) * rowBytes, rowBytes);
            }
        }
        return true;
    }

    void post(CaptureSample sample) {
        sampleQueue_->post([handler = sampleHandler_, sample = std::move(sample)] { handler(sample); });
    }

    void run() {
        setCurrentThreadName("com.kavro.capture.x11");
        ScreenFrameWriter writer;
        bool grabbedOnce = false;
        // Changes since the last complete sample, in the display's pixels; the
        // mirror is stale until the first whole grab.
        std::vector<PixelRegion> damage;
        bool wholePending = true;
        // Idle samples follow the frame interval; a change is grabbed as soon as
        // XDamage reports it, once a frame interval has passed since the last grab.
        auto nextIdle = SteadyClock::now();
        auto nextGrab = SteadyClock::time_point::min();
        for (;;) {
            CaptureStreamConfiguration configuration;
            {
                std::lock_guard lock(mutex_);
                if (stopping_) return;
                configuration = configuration_;
            }
            const auto interval = std::chrono::duration_cast<SteadyClock::duration>(
                std::chrono::duration<double>(std::max(configuration.minimumFrameInterval.seconds(), 0.001)));

            // Every queued X event is read here, so the poll below sees only new ones.
            takeDamage(damage);
            if (connection_->isBroken()) return reportLost();
            mergeRegions(damage, ScreenFrameWriter::maxRegions);
            const bool dirty = !grabbedOnce || wholePending || !damage.empty();
            const auto now = SteadyClock::now();
            if (!dirty) {
                if (now < nextIdle) {
                    sleepUntil(nextIdle, true);
                    continue;
                }
                nextIdle = std::max(nextIdle + interval, now);
                post({captureFrameStatusIdle, nullptr, presentationTimeNow(), std::nullopt, std::nullopt,
                      std::nullopt});
                continue;
            }
            if (now < nextGrab) {
                sleepUntil(nextGrab, false);
                continue;
            }
            // A grab (or an attempt that waits for a buffer or failed) holds off the next for an interval.
            nextGrab = now + interval;
            nextIdle = now + interval;
            writer.configure(
                configuration.pixelFormat == pixelFormatBGRA ? PixelFormat::bgra : PixelFormat::nv12,
                static_cast<int>(configuration.width), static_cast<int>(configuration.height),
                static_cast<size_t>(std::max<int64_t>(configuration.queueDepth, 1)));
            // Every buffer of the queue depth is still out: wait for one to come back.
            if (writer.isPoolExhausted()) continue;

            const bool whole =
                wholePending || ScreenFrameWriter::isMostOf(damage, region_.width, region_.height);
            const bool grabbed = grabIntoMirror(whole, damage);
            if (connection_->isBroken()) return reportLost();
            if (!grabbed) {
                wholePending = true;
                continue;
            }
            wholePending = false;
            auto frame = writer.write(reinterpret_cast<const uint8_t*>(image_->data),
                                      static_cast<size_t>(image_->bytes_per_line), region_.width,
                                      region_.height, whole ? std::nullopt : std::make_optional(damage));
            if (!frame) continue;
            grabbedOnce = true;
            damage.clear();
            post({captureFrameStatusComplete, std::move(frame->buffer), presentationTimeNow(),
                  std::string("IEC_sRGB"), std::string("ITU_R_709_2"), std::move(frame->changedRegions)});
        }
    }

    void reportLost() {
        if (stopHandler_) stopHandler_("the X server connection was lost");
    }

    const Region region_;
    std::mutex mutex_;
    int wakeFd_ = -1;  // stop and reconfiguration wake the thread's poll
    CaptureStreamConfiguration configuration_;
    bool stopping_ = false;
    std::thread thread_;

    const std::shared_ptr<Executor> sampleQueue_;
    const ScreenCaptureBackend::SampleHandler sampleHandler_;
    const ScreenCaptureBackend::StopHandler stopHandler_;

    // The capture thread's own, once set up.
    std::unique_ptr<X11Connection> connection_;
    XShmSegmentInfo segment_{};
    XImage* image_ = nullptr;    // the display's mirror
    XImage* staging_ = nullptr;  // the same segment's second half, reshaped per rectangle
    bool attached_ = false;
    Damage damage_ = 0;
    XserverRegion damageParts_ = 0;
    int damageEventBase_ = 0;
};

}  // namespace

bool X11ScreenCaptureBackend::preflightAccess() {
    std::lock_guard lock(mutex_);
    std::string error;
    return connection_.get(error) != nullptr;
}

std::optional<ShareableContent> X11ScreenCaptureBackend::shareableContent(std::string& error) {
    {
        std::lock_guard lock(mutex_);
        if (!connection_.get(error)) return std::nullopt;
    }
    const auto& services = displays_;
    const auto ids = services->onlineDisplayList();
    if (!ids) {
        error = "the X server's displays cannot be read";
        return std::nullopt;
    }
    ShareableContent content;
    for (uint32_t id : *ids) {
        const auto bounds = services->bounds(id);
        content.displays.push_back(
            {id, static_cast<int64_t>(bounds.width), static_cast<int64_t>(bounds.height)});
    }
    return content;
}

std::shared_ptr<CaptureStream> X11ScreenCaptureBackend::makeStream(
    uint32_t displayID, const CaptureStreamConfiguration& configuration,
    std::shared_ptr<Executor> sampleQueue, SampleHandler sampleHandler, StopHandler stopHandler,
    std::string& error) {
    if (configuration.width < 1 || configuration.height < 1) {
        error = "invalid capture size";
        return nullptr;
    }
    auto stream = std::make_shared<X11CaptureStream>(regionOf(*displays_, displayID), configuration,
                                                     std::move(sampleQueue), std::move(sampleHandler),
                                                     std::move(stopHandler));
    if (!stream->setUp(error)) return nullptr;
    return stream;
}

PixelBufferRef X11ScreenCaptureBackend::grab(int x, int y, int regionWidth, int regionHeight, int width,
                                             int height, std::string& error) {
    std::lock_guard lock(mutex_);
    X11Connection* connection = connection_.get(error);
    if (!connection) return nullptr;
    if (regionWidth < 1 || regionHeight < 1) {
        error = "no display";
        return nullptr;
    }
    XImage* received = nullptr;
    connection->checked([&] {
        received =
            XGetImage(connection->display(), connection->root(), x, y, static_cast<unsigned>(regionWidth),
                      static_cast<unsigned>(regionHeight), AllPlanes, ZPixmap);
    });
    const CHandle<XImage, destroyImage> owned(received);
    XImage* const image = owned.get();
    if (!image) {
        error = "the X server returned no image";
        return nullptr;
    }
    PixelBufferRef buffer;
    if (isBGRX(image)) {
        buffer = PixelBuffer::make(PixelFormat::bgra, width > 0 ? width : regionWidth,
                                   height > 0 ? height : regionHeight);
        ScreenImageConverter converter;
        if (!converter.convert(reinterpret_cast<const uint8_t*>(image->data),
                               static_cast<size_t>(image->bytes_per_line), regionWidth, regionHeight,
                               *buffer)) {
            buffer.reset();
            error = "pixel buffer conversion failed";
        }
    } else {
        error = "unsupported X visual";
    }
    return buffer;
}

PixelBufferRef X11ScreenCaptureBackend::screenshot(uint32_t displayID, int64_t width, int64_t height,
                                                   std::string& error) {
    const Region region = regionOf(*displays_, displayID);
    return grab(region.x, region.y, region.width, region.height, static_cast<int>(width),
                static_cast<int>(height), error);
}

PixelBufferRef X11ScreenCaptureBackend::rootImage(std::string& error) {
    int width = 0, height = 0;
    {
        std::lock_guard lock(mutex_);
        X11Connection* connection = connection_.get(error);
        if (!connection) return nullptr;
        const int screen = DefaultScreen(connection->display());
        width = DisplayWidth(connection->display(), screen);
        height = DisplayHeight(connection->display(), screen);
    }
    return grab(0, 0, width, height, 0, 0, error);
}

}  // namespace kavro::platform
