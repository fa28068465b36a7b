// Screen capture in a Wayland session: the monitor the desktop's portal
// session shares, as a PipeWire stream of shared-memory buffers (MemFd or
// MemPtr; BGRx, BGRA, RGBx or RGBA) asked for at the stream's frame rate. Each
// capture stream opens its own PipeWire connection within the one portal
// session and closes it when it stops. A buffer is written into the stream's
// pooled buffers (BGRA or NV12, scaled to the configured size), converting only
// what the buffer's damage rectangles say changed when it has them. The
// stream ends by itself (its stop handler) when the portal session ends, the
// connection fails or the shared monitor changes size. Where no portal session
// runs yet, asking for the content begins one (the desktop may ask the person)
// and fails for now. Access is the portal's grant: a running session, or a
// stored restore token from one that started; it changes by itself as the
// portal session does (observeAccess). Screenshots are not offered.
#pragma once

#include <memory>

#include "platform/Displays.h"
#include "platform/ScreenCapture.h"
#include "platform/linux/wayland/DesktopPortalSession.h"

namespace kavro::platform {

class PipeWireScreenCaptureBackend final : public ScreenCaptureBackend {
  public:
    PipeWireScreenCaptureBackend(std::shared_ptr<DesktopPortalSession> portal,
                                 std::shared_ptr<const DisplayServices> displays,
                                 std::shared_ptr<PlatformReporter> reporter = nullptr);

    bool preflightAccess() override;
    bool requestAccess() override;
    bool asksInDialog() const override { return true; }
    Subscription observeAccess(std::function<void()> changed) override;
    std::optional<ShareableContent> shareableContent(std::string& error) override;
    std::shared_ptr<CaptureStream> makeStream(uint32_t displayID,
                                              const CaptureStreamConfiguration& configuration,
                                              std::shared_ptr<Executor> sampleQueue,
                                              SampleHandler sampleHandler, StopHandler stopHandler,
                                              std::string& error) override;
    PixelBufferRef screenshot(uint32_t displayID, int64_t width, int64_t height, std::string& error) override;

  private:
    uint32_t displayID() const;

    const std::shared_ptr<DesktopPortalSession> portal_;
    const std::shared_ptr<const DisplayServices> displays_;
    const std::shared_ptr<PlatformReporter> reporter_;
};

}  // namespace kavro::platform
