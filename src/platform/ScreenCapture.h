// Screen capture as the window system offers it: the list of capturable
// displays, a live stream of one display whose samples arrive on a queue the
// caller names, one-off screenshots, and the capture permission. The screen
// capture service (video_send/) drives it; the Linux implementation grabs the
// X root window through MIT-SHM and tells idle from changed frames with
// XDamage.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/Executor.h"
#include "base/Observable.h"
#include "model/PixelBuffer.h"
#include "model/VideoFrames.h"

namespace kavro::platform {

struct CaptureDisplay {
    uint32_t displayID = 0;
    int64_t width = 0;  // points
    int64_t height = 0;
};

struct ShareableContent {
    std::vector<CaptureDisplay> displays;
};

// Frame status of a sample: an image that changed, an unchanged screen, and the
// states that carry no usable image.
inline constexpr int64_t captureFrameStatusComplete = 0;
inline constexpr int64_t captureFrameStatusIdle = 1;
inline constexpr int64_t captureFrameStatusBlank = 2;

struct CaptureSample {
    std::optional<int64_t> status;
    PixelBufferRef imageBuffer;  // none for samples without an image
    MediaTime presentationTime;
    // The image's colour attachments as text; none when absent.
    std::optional<std::string> transferFunction;
    std::optional<std::string> colorPrimaries;
    // What changed since the stream's previous complete sample; none when unknown.
    std::optional<std::vector<PixelRegion>> changedRegions;
};

struct CaptureStreamConfiguration {
    int64_t width = 0;
    int64_t height = 0;
    uint32_t pixelFormat = pixelFormat420f;  // or pixelFormatBGRA
    MediaTime minimumFrameInterval{1, 30};
    int64_t queueDepth = 3;  // buffers the stream may have handed out at once
    bool showsCursor = false;
    bool capturesAudio = false;
    bool scalesToFit = true;
    bool preservesAspectRatio = true;

    bool operator==(const CaptureStreamConfiguration&) const = default;
};

// A stream of one display. The calls block until the window system has
// answered; each returns none on success or the failure's description.
class CaptureStream {
  public:
    virtual ~CaptureStream() = default;
    virtual std::optional<std::string> startCapture() = 0;
    virtual std::optional<std::string> stopCapture() = 0;
    virtual std::optional<std::string> updateConfiguration(
        const CaptureStreamConfiguration& configuration) = 0;
};

class ScreenCaptureBackend {
  public:
    using SampleHandler = std::function<void(const CaptureSample&)>;
    // The stream ended by itself; called once, with the reason.
    using StopHandler = std::function<void(const std::string& error)>;

    virtual ~ScreenCaptureBackend() = default;

    virtual bool preflightAccess() = 0;
    // Asks for access where the system can ask; returns whether it is granted now.
    virtual bool requestAccess() = 0;
    // Whether the desktop grants access in a dialog of its own that the person answers (a Wayland
    // desktop's screen sharing dialog) rather than by how the session was started (an X display).
    virtual bool asksInDialog() const { return false; }
    // `changed` is called (on any thread, without a lock held) when access may have changed by
    // itself: the person answered the dialog, the desktop ended the share. None where it changes
    // only when asked.
    [[nodiscard]] virtual Subscription observeAccess(std::function<void()> changed) {
        (void)changed;
        return {};
    }
    // None (with the reason) when the window system cannot be asked.
    virtual std::optional<ShareableContent> shareableContent(std::string& error) = 0;
    // Samples are posted to `sampleQueue` in order; nothing is delivered before startCapture.
    virtual std::shared_ptr<CaptureStream> makeStream(uint32_t displayID,
                                                      const CaptureStreamConfiguration& configuration,
                                                      std::shared_ptr<Executor> sampleQueue,
                                                      SampleHandler sampleHandler, StopHandler stopHandler,
                                                      std::string& error) = 0;
    // One BGRA image of the display scaled to the size, without the cursor; null with the reason.
    virtual PixelBufferRef screenshot(uint32_t displayID, int64_t width, int64_t height,
                                      std::string& error) = 0;
};

}  // namespace kavro::platform
