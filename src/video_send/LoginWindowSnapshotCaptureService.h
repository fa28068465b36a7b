// The screen source of the login-window roles when the live capture cannot
// deliver: a still image of the whole screen on a timer (2 to 10 a second),
// scaled into a BGRA buffer of at most 1920x1080. While the window system has
// no image it falls back to the runtime display image, then to the shared
// frame cache's image of at most 20 s; images below 640x480 are placeholders
// and only make it wait. It never pauses for a hidden viewer and never reports
// an error: failures are logged and retried at the next tick.
//
// start/stop/updateVisibility come from the main thread; ticks, frames and
// later events run on "com.kavro.capture.loginwindow.snapshot". Fields are
// guarded by one lock; handlers are called outside it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/Clock.h"
#include "base/Executor.h"
#include "model/PixelBuffer.h"
#include "platform/DisplayRuntimeLibrary.h"
#include "platform/Displays.h"
#include "platform/LoginWindowImages.h"
#include "video_send/ScreenCaptureTypes.h"

namespace kavro {

// The newest login-window image of the process; one shared instance, any thread.
class LoginWindowGraphicsFrameCache {
  public:
    struct Entry {
        PixelBufferRef image;  // BGRA
        std::string backend;
        WallTime capturedAt;
    };

    explicit LoginWindowGraphicsFrameCache(const Clock& clock = systemClock()) : clock_(clock) {}
    static LoginWindowGraphicsFrameCache& shared();

    void store(PixelBufferRef image, std::string backend);
    // The entry when it is at most maxAge seconds old (a future stamp counts as fresh).
    std::optional<Entry> latestEntry(double maxAgeSeconds) const;

  private:
    const Clock& clock_;
    mutable std::mutex lock_;
    std::optional<Entry> entry_;
};

// A new BGRA buffer of the size holding the image scaled to fill it, or none.
PixelBufferRef makePixelBuffer(const PixelBufferRef& image, int64_t width, int64_t height);

// The login window's output size: scaled into 1920x1080, never enlarged, even sides of at least 2.
CaptureSize loginWindowFittedSize(int64_t width, int64_t height);

class LoginWindowSnapshotCaptureService final
    : public ScreenCaptureSource,
      public std::enable_shared_from_this<LoginWindowSnapshotCaptureService> {
  public:
    struct Options {
        std::shared_ptr<Executor> queue;                 // default: "com.kavro.capture.loginwindow.snapshot"
        LoginWindowGraphicsFrameCache* cache = nullptr;  // default: the shared one
    };

    // `displays` gives the main display, `loginWindowImages` the window system's image and
    // `displayRuntime` the runtime display image it falls back to.
    static std::shared_ptr<LoginWindowSnapshotCaptureService> create(
        std::shared_ptr<const platform::DisplayServices> displays,
        std::shared_ptr<platform::LoginWindowImageSource> loginWindowImages,
        std::shared_ptr<const platform::DisplayRuntimeLibrary> displayRuntime) {
        return create(std::move(displays), std::move(loginWindowImages), std::move(displayRuntime),
                      Options());
    }
    static std::shared_ptr<LoginWindowSnapshotCaptureService> create(
        std::shared_ptr<const platform::DisplayServices> displays,
        std::shared_ptr<platform::LoginWindowImageSource> loginWindowImages,
        std::shared_ptr<const platform::DisplayRuntimeLibrary> displayRuntime, Options options);
    ~LoginWindowSnapshotCaptureService() override;

    void start(ScreenCaptureConfiguration configuration, FrameHandler frameHandler,
               EventHandler eventHandler) override;
    void stop() override;
    void updateVisibility(bool hidden, uint64_t viewSequence, SessionGeneration generation) override;
    void captureTick(SessionGeneration generation);

  private:
    LoginWindowSnapshotCaptureService(std::shared_ptr<const platform::DisplayServices> displays,
                                      std::shared_ptr<platform::LoginWindowImageSource> loginWindowImages,
                                      std::shared_ptr<const platform::DisplayRuntimeLibrary> displayRuntime,
                                      Options options);

    const std::shared_ptr<const platform::DisplayServices> displays_;
    const std::shared_ptr<platform::LoginWindowImageSource> loginWindowImages_;
    const std::shared_ptr<const platform::DisplayRuntimeLibrary> displayRuntime_;
    const std::shared_ptr<Executor> queue_;
    LoginWindowGraphicsFrameCache& cache_;

    std::mutex lock_;
    std::optional<TimerHandle> timer_;
    std::optional<SessionGeneration> activeGeneration_;
    FrameHandler frameHandler_;
    EventHandler eventHandler_;
    int64_t outputWidth_ = 0;
    int64_t outputHeight_ = 0;
    int64_t desktopWidth_ = 0;
    int64_t desktopHeight_ = 0;
    int64_t captureFPS_ = 10;
    int64_t frameNumber_ = 0;
    bool firstFrameLogged_ = false;
    int64_t consecutiveNilImages_ = 0;
};

}  // namespace kavro
