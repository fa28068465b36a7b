// Screen capture on X11. A stream keeps a mirror of its display's part of the
// root window in one MIT-SHM segment (BGRX, no cursor) on its own thread,
// which sleeps until XDamage reports a change (then grabs at once, though at
// most once per minimum frame interval) or until the interval's idle sample is
// due. While nothing changes: an idle sample without an image each interval;
// a change: only the changed rectangles
// are grabbed into the mirror and converted into a pooled buffer (BGRA or NV12
// full range BT.709, scaled to the configured size), together with whatever
// that buffer missed since it was last filled, and the complete sample names
// the changed rectangles in its picture's pixels. The first grab, a grab at a
// new size, and a change over most of the display are whole (and name no
// rectangles). Displays are those of the DisplayServices it is given.
// Screenshots use a plain XGetImage.
#pragma once

#include <mutex>

#include "platform/Displays.h"
#include "platform/ScreenCapture.h"
#include "platform/linux/x11/X11Connection.h"

namespace kavro::platform {

class X11ScreenCaptureBackend final : public ScreenCaptureBackend {
  public:
    explicit X11ScreenCaptureBackend(std::shared_ptr<const DisplayServices> displays)
        : displays_(std::move(displays)) {}

    bool preflightAccess() override;
    bool requestAccess() override { return preflightAccess(); }
    std::optional<ShareableContent> shareableContent(std::string& error) override;
    std::shared_ptr<CaptureStream> makeStream(uint32_t displayID,
                                              const CaptureStreamConfiguration& configuration,
                                              std::shared_ptr<Executor> sampleQueue,
                                              SampleHandler sampleHandler, StopHandler stopHandler,
                                              std::string& error) override;
    PixelBufferRef screenshot(uint32_t displayID, int64_t width, int64_t height, std::string& error) override;

    // The whole root window as a BGRA image of its own size; null with the reason.
    PixelBufferRef rootImage(std::string& error);

  private:
    // Region of the root window as BGRA, scaled to width x height (0: the region's size).
    PixelBufferRef grab(int x, int y, int regionWidth, int regionHeight, int width, int height,
                        std::string& error);

    const std::shared_ptr<const DisplayServices> displays_;
    std::mutex mutex_;
    X11ConnectionHolder connection_;
};

}  // namespace kavro::platform
