#include "platform/linux/wayland/PipeWireScreenCapture.h"

#include "platform/linux/wayland/PipeWireCaptureStream.h"

namespace kavro::platform {

namespace {

// A stream of the portal session's monitor, which ends when the portal session does.
class PortalCaptureStream final : public CaptureStream {
  public:
    PortalCaptureStream(std::shared_ptr<DesktopPortalSession> portal,
                        std::shared_ptr<PipeWireCaptureStream> stream)
        : portal_(std::move(portal)), stream_(std::move(stream)) {
        observer_ = portal_->addObserver([stream = std::weak_ptr<PipeWireCaptureStream>(stream_)](
                                             const DesktopPortalSession::Snapshot& snapshot) {
            auto live = stream.lock();
            if (live && snapshot.state == DesktopPortalSession::State::ended) {
                live->reportStop(snapshot.endReason.empty() ? "the desktop ended the screen share"
                                                            : snapshot.endReason);
            }
        });
    }
    ~PortalCaptureStream() override { portal_->removeObserver(observer_); }

    std::optional<std::string> startCapture() override { return stream_->startCapture(); }
    std::optional<std::string> stopCapture() override { return stream_->stopCapture(); }
    std::optional<std::string> updateConfiguration(const CaptureStreamConfiguration& configuration) override {
        return stream_->updateConfiguration(configuration);
    }

  private:
    const std::shared_ptr<DesktopPortalSession> portal_;
    const std::shared_ptr<PipeWireCaptureStream> stream_;
    uint64_t observer_ = 0;
};

}  // namespace

PipeWireScreenCaptureBackend::PipeWireScreenCaptureBackend(std::shared_ptr<DesktopPortalSession> portal,
                                                           std::shared_ptr<const DisplayServices> displays,
                                                           std::shared_ptr<PlatformReporter> reporter)
    : portal_(std::move(portal)), displays_(std::move(displays)), reporter_(std::move(reporter)) {}

Subscription PipeWireScreenCaptureBackend::observeAccess(std::function<void()> changed) {
    return observePortalSession(portal_, std::move(changed));
}

bool PipeWireScreenCaptureBackend::preflightAccess() {
    const auto snapshot = portal_->snapshot();
    return snapshot.state == DesktopPortalSession::State::running || snapshot.tokenStored;
}

bool PipeWireScreenCaptureBackend::requestAccess() {
    portal_->start("screen capture requested");
    return preflightAccess();
}

uint32_t PipeWireScreenCaptureBackend::displayID() const {
    // The shared monitor is the main one; the id is the displays' own when they know one.
    const uint32_t main = displays_ ? displays_->mainDisplayID() : 0;
    return main != 0 ? main : 1;
}

std::optional<ShareableContent> PipeWireScreenCaptureBackend::shareableContent(std::string& error) {
    const auto snapshot = portal_->snapshot();
    if (snapshot.state != DesktopPortalSession::State::running || !snapshot.stream) {
        // A capture never waits for the person's answer: it begins the portal session and fails for now.
        if (snapshot.state != DesktopPortalSession::State::starting) portal_->start("screen capture");
        error = snapshot.state == DesktopPortalSession::State::starting
                    ? "the desktop is asking whether to share the screen"
                    : "the desktop's screen share is not running";
        return std::nullopt;
    }
    ShareableContent content;
    const auto& stream = *snapshot.stream;
    // The display's size in pixels where the stream has told it, else the portal's logical one.
    content.displays.push_back({displayID(), stream.pixelWidth > 0 ? stream.pixelWidth : stream.width,
                                stream.pixelWidth > 0 ? stream.pixelHeight : stream.height});
    return content;
}

std::shared_ptr<CaptureStream> PipeWireScreenCaptureBackend::makeStream(
    uint32_t, const CaptureStreamConfiguration& configuration, std::shared_ptr<Executor> sampleQueue,
    SampleHandler sampleHandler, StopHandler stopHandler, std::string& error) {
    if (configuration.width < 1 || configuration.height < 1) {
        error = "invalid capture size";
        return nullptr;
    }
    const auto snapshot = portal_->snapshot();
    if (snapshot.state != DesktopPortalSession::State::running || !snapshot.stream) {
        error = "the desktop's screen share is not running";
        return nullptr;
    }
    auto remote = portal_->openPipeWireRemote(error);
    if (!remote) return nullptr;
    auto stream = std::make_shared<PipeWireCaptureStream>(snapshot.stream->nodeID, configuration,
                                                          std::move(sampleQueue), std::move(sampleHandler),
                                                          std::move(stopHandler), reporter_);
    // The portal names the monitor's size once; a new one shows only in the stream, and the next
    // capture (after this one ends for it) is made for it. Held weakly: the stream's loop thread
    // is never where the portal session is let go.
    stream->setSizeHandler([portal = std::weak_ptr<DesktopPortalSession>(portal_)](int width, int height) {
        if (auto live = portal.lock()) live->noteStreamSize(width, height);
    });
    if (!stream->setUp(std::move(remote), error)) return nullptr;
    return std::make_shared<PortalCaptureStream>(portal_, std::move(stream));
}

PixelBufferRef PipeWireScreenCaptureBackend::screenshot(uint32_t, int64_t, int64_t, std::string& error) {
    error = "screenshots are not offered in a Wayland session";
    return nullptr;
}

}  // namespace kavro::platform
