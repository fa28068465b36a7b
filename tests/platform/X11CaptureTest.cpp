// Capture under Xvfb: the stream hands out exactly the pixels on the screen,
// scales to the fitted size, stays idle while nothing changes, repeats the last
// H.264 frame after a second, and the XRandR fingerprint names the display.
// Real time here: only the order of events and generous upper bounds are checked.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/ThreadPoolExecutor.h"
#include "platform/Displays.h"
#include "platform/linux/LinuxPlatformServices.h"
#include "platform/linux/X11ScreenCapture.h"
#include "platform/linux/XRandRDisplays.h"
#include "support/LogCapture.h"
#include "support/RootPainter.h"
#include "support/XvfbDisplay.h"
#include "video_send/ScreenCaptureService.h"

namespace kavro::test {
namespace {

using namespace std::chrono_literals;

template <typename T>
class Inbox {
  public:
    void push(T value) {
        std::lock_guard lock(mutex_);
        items_.push_back(std::move(value));
        changed_.notify_all();
    }
    // Waits up to the bound until `predicate(items)` holds; returns whether it did.
    template <typename Predicate>
    bool waitFor(std::chrono::milliseconds bound, Predicate predicate) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, bound, [&] { return predicate(items_); });
    }
    std::vector<T> items() {
        std::lock_guard lock(mutex_);
        return items_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<T> items_;
};

size_t mismatchedQuadrantPixels(const PixelBuffer& buffer) {
    size_t mismatches = 0;
    for (int y = 0; y < buffer.height(); ++y) {
        for (int x = 0; x < buffer.width(); ++x) {
            if (pixelAt(buffer, x, y) != expectedQuadrant(x, y, buffer.width(), buffer.height()))
                ++mismatches;
        }
    }
    return mismatches;
}

size_t completeCount(const std::vector<platform::CaptureSample>& samples) {
    size_t n = 0;
    for (const auto& s : samples) n += s.imageBuffer ? 1 : 0;
    return n;
}

TEST(X11Capture, StreamDeliversTheScreenPixelsAndStaysIdleUntilSomethingChanges) {
    KAVRO_REQUIRE_SHARED_XVFB();
    RootPainter painter;
    ASSERT_TRUE(painter.isOpen());
    painter.paintQuadrants();

    platform::X11ScreenCaptureBackend backend(std::make_shared<platform::XRandRDisplayServices>());
    std::string error;
    auto content = backend.shareableContent(error);
    ASSERT_TRUE(content) << error;
    ASSERT_EQ(content->displays.size(), 1u);
    EXPECT_EQ(content->displays[0].width, xvfbWidth);

    Inbox<platform::CaptureSample> samples;
    auto queue = std::make_shared<SerialQueue>("test.capture.samples");
    platform::CaptureStreamConfiguration configuration;
    configuration.width = xvfbWidth;
    configuration.height = xvfbHeight;
    configuration.pixelFormat = pixelFormatBGRA;
    configuration.minimumFrameInterval = {1, 30};
    auto stream = backend.makeStream(
        content->displays[0].displayID, configuration, queue,
        [&](const platform::CaptureSample& s) { samples.push(s); }, [](const std::string&) {}, error);
    ASSERT_TRUE(stream) << error;
    ASSERT_FALSE(stream->startCapture());

    ASSERT_TRUE(samples.waitFor(5000ms, [](const auto& s) { return completeCount(s) >= 1; }));
    const auto first = samples.items().front();
    ASSERT_TRUE(first.imageBuffer);
    EXPECT_EQ(first.status, platform::captureFrameStatusComplete);
    EXPECT_EQ(first.imageBuffer->width(), xvfbWidth);
    EXPECT_EQ(first.imageBuffer->height(), xvfbHeight);
    EXPECT_EQ(mismatchedQuadrantPixels(*first.imageBuffer), 0u);
    EXPECT_EQ(pixelAt(*first.imageBuffer, 10, 10)[3], 255);

    // Nothing changes: only idle samples (without an image) follow.
    ASSERT_TRUE(samples.waitFor(5000ms, [](const auto& s) { return s.size() >= 10; }));
    EXPECT_EQ(completeCount(samples.items()), 1u);

    const std::array<uint8_t, 4> white = {255, 255, 255, 255};
    painter.fill(100, 100, 50, 40, white);
    ASSERT_TRUE(samples.waitFor(5000ms, [](const auto& s) { return completeCount(s) >= 2; }));
    PixelBufferRef changed;
    for (const auto& s : samples.items()) {
        if (s.imageBuffer) changed = s.imageBuffer;
    }
    EXPECT_EQ(pixelAt(*changed, 120, 120), white);
    EXPECT_EQ(pixelAt(*changed, 99, 99), quadrantColour(0));
    stream->stopCapture();
    queue->stop();
}

TEST(X11Capture, NV12FrameHasTheBT709FullRangeLumaOfThePattern) {
    KAVRO_REQUIRE_SHARED_XVFB();
    RootPainter painter;
    ASSERT_TRUE(painter.isOpen());
    painter.paintQuadrants();
    platform::X11ScreenCaptureBackend backend(std::make_shared<platform::XRandRDisplayServices>());
    std::string error;
    auto content = backend.shareableContent(error);
    ASSERT_TRUE(content) << error;
    Inbox<platform::CaptureSample> samples;
    auto queue = std::make_shared<SerialQueue>("test.capture.samples");
    platform::CaptureStreamConfiguration configuration;
    configuration.width = 640;
    configuration.height = 360;
    configuration.pixelFormat = pixelFormat420f;
    auto stream = backend.makeStream(
        content->displays[0].displayID, configuration, queue,
        [&](const platform::CaptureSample& s) { samples.push(s); }, [](const std::string&) {}, error);
    ASSERT_TRUE(stream) << error;
    ASSERT_FALSE(stream->startCapture());
    ASSERT_TRUE(samples.waitFor(5000ms, [](const auto& s) { return completeCount(s) >= 1; }));
    stream->stopCapture();
    queue->stop();
    const auto buffer = samples.items().front().imageBuffer;
    ASSERT_EQ(buffer->format(), PixelFormat::nv12);
    EXPECT_EQ(buffer->colorRange, ColorRange::full);
    for (int q = 0; q < 4; ++q) {
        const int x = (q % 2) * 320 + 160, y = (q / 2) * 180 + 90;
        const auto c = quadrantColour(q);
        const double luma = 0.2126 * c[2] + 0.7152 * c[1] + 0.0722 * c[0];
        EXPECT_NEAR(buffer->data(0)[static_cast<size_t>(y) * buffer->pitch(0) + x], luma, 1.5) << q;
    }
}

TEST(X11Capture, ServiceFitsTheDisplayAndRepeatsTheLastFrameOfAStillScreen) {
    KAVRO_REQUIRE_SHARED_XVFB();
    LogCapture log(true);
    RootPainter painter;
    ASSERT_TRUE(painter.isOpen());
    painter.paintQuadrants();
    auto service = ScreenCaptureService::create(platform::makeLinuxPlatformServices());
    Inbox<CapturedScreenFrame> frames;
    Inbox<ScreenCaptureEvent> events;
    ScreenCaptureConfiguration configuration;
    configuration.requestedWidth = 640;
    configuration.requestedHeight = 400;
    configuration.fps = 30;
    configuration.generation = SessionGeneration(5);
    configuration.codec = VideoCodecMode::h264;
    service->start(
        configuration, [&](const CapturedScreenFrame& f) { frames.push(f); },
        [&](const ScreenCaptureEvent& e, SessionGeneration) { events.push(e); });
    ASSERT_TRUE(events.waitFor(5000ms, [](const auto& e) { return e.size() >= 2; }));
    EXPECT_EQ(events.items()[0], ScreenCaptureEvent::prepared(640, 360, 1280, 720));
    EXPECT_EQ(events.items()[1], ScreenCaptureEvent::started());

    // First the frame, then, with nothing changing, only repeats.
    ASSERT_TRUE(frames.waitFor(8000ms, [](const auto& f) { return f.size() >= 3; }));
    const auto got = frames.items();
    EXPECT_FALSE(got[0].isHeartbeat);
    EXPECT_EQ(got[0].pixelBuffer->width(), 640);
    EXPECT_EQ(got[0].pixelBuffer->height(), 360);
    EXPECT_TRUE(got[1].isHeartbeat);
    EXPECT_TRUE(got[2].isHeartbeat);
    EXPECT_EQ(got[1].pixelBuffer, got[0].pixelBuffer);
    service->stop();
    ASSERT_TRUE(
        events.waitFor(5000ms, [](const auto& e) { return e.back() == ScreenCaptureEvent::stopped(); }));
}

TEST(X11Capture, XRandRFingerprintNamesTheScreen) {
    KAVRO_REQUIRE_SHARED_XVFB();
    const platform::XRandRDisplayServices displays;
    const auto fingerprint = platform::currentDisplayFingerprint(displays);
    ASSERT_EQ(fingerprint.displays.size(), 1u);
    const auto& display = fingerprint.displays[0];
    EXPECT_NE(display.id, 0u);
    EXPECT_EQ(fingerprint.description(), std::to_string(display.id) + ":0,0:1280x720:1");
    EXPECT_EQ(displays.mainDisplayID(), display.id);
    EXPECT_EQ(platform::displayGeometry(displays, display.id),
              (DisplayGeometry{display.id, 1280, 720, 1280, 720}));
}

}  // namespace
}  // namespace kavro::test
