// Capture under Xvfb: the stream hands out exactly the pixels on the screen,
// also when it grabs only what changed, and names what changed; it
// scales to the fitted size, stays idle while nothing changes, repeats the last
// H.264 frame after a second, and the XRandR fingerprint names the display.
// Real time here: only the order of events and generous upper bounds are checked.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <random>

#include "base/ThreadPoolExecutor.h"
#include "platform/Displays.h"
#include "platform/PixelConversion.h"
#include "platform/linux/LinuxPlatformServices.h"
#include "platform/linux/x11/X11ScreenCapture.h"
#include "platform/linux/x11/XRandRDisplays.h"
#include "support/Inbox.h"
#include "support/LogCapture.h"
#include "support/PlatformVideoSend.h"
#include "support/ServiceCapture.h"
#include "support/x11/RootPainter.h"
#include "support/x11/XvfbDisplay.h"
#include "video_send/ScreenCaptureService.h"

namespace kavro::test {
namespace {

using namespace std::chrono_literals;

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
    auto service = screenCaptureService(platform::makeLinuxPlatformServices());
    Inbox<CapturedScreenFrame> frames;
    Inbox<ScreenCaptureEvent> events;
    startServiceCapture(*service, 640, 400, SessionGeneration(5), frames, &events);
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

// The last two complete samples (so the pool's third buffer is the one being
// filled), and how many named changed regions that missed a changed pixel.
class RotatingSamples {
  public:
    void push(const platform::CaptureSample& sample) {
        if (!sample.imageBuffer) return;
        std::lock_guard lock(mutex_);
        if (sample.changedRegions) {
            ++partial_;
            if (!kept_.empty()) uncovered_ += uncoveredChanges(*kept_.back().imageBuffer, sample);
        }
        kept_.push_back(sample);
        if (kept_.size() > 2) kept_.erase(kept_.begin());
        changed_.notify_all();
    }
    // Waits until the newest picture equals `expected`; the differing bytes of the last one otherwise.
    size_t waitForPicture(const PixelBuffer& expected) {
        std::unique_lock lock(mutex_);
        size_t differing = SIZE_MAX;
        changed_.wait_for(lock, 5s, [&] {
            if (!kept_.empty()) differing = differingBytes(*kept_.back().imageBuffer, expected);
            return differing == 0;
        });
        return differing;
    }
    size_t partial() {
        std::lock_guard lock(mutex_);
        return partial_;
    }
    size_t uncovered() {
        std::lock_guard lock(mutex_);
        return uncovered_;
    }

  private:
    // Pixels (luma for NV12) that differ from the previous picture outside the named regions.
    static size_t uncoveredChanges(const PixelBuffer& previous, const platform::CaptureSample& sample) {
        const PixelBuffer& current = *sample.imageBuffer;
        const size_t bytes = current.format() == PixelFormat::bgra ? 4 : 1;
        size_t uncovered = 0;
        for (int y = 0; y < current.height(); ++y) {
            // Every sample is checked on the capture queue; most rows did not change, and a
            // pixel-by-pixel walk of each under the sanitizers stalled the stream on a loaded machine.
            const size_t row = static_cast<size_t>(y) * current.pitch(0);
            if (std::memcmp(previous.data(0) + row, current.data(0) + row,
                            bytes * static_cast<size_t>(current.width())) == 0)
                continue;
            for (int x = 0; x < current.width(); ++x) {
                const auto offset = row + bytes * static_cast<size_t>(x);
                if (std::memcmp(previous.data(0) + offset, current.data(0) + offset, bytes) == 0) continue;
                const bool inside = std::any_of(
                    sample.changedRegions->begin(), sample.changedRegions->end(), [&](const PixelRegion& r) {
                        return x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height;
                    });
                uncovered += inside ? 0 : 1;
            }
        }
        return uncovered;
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<platform::CaptureSample> kept_;
    size_t partial_ = 0;
    size_t uncovered_ = 0;
};

// Random changes on the screen; after each, the stream's newest picture must be
// exactly a whole grab's, though it was grabbed and converted only where XDamage
// said, into whichever of three pooled buffers came back.
TEST(X11Capture, PartialGrabsGiveTheWholeGrabsPictureAcrossThePoolsBuffers) {
    KAVRO_REQUIRE_SHARED_XVFB();
    RootPainter painter;
    ASSERT_TRUE(painter.isOpen());
    platform::X11ScreenCaptureBackend backend(std::make_shared<platform::XRandRDisplayServices>());
    std::string error;
    auto content = backend.shareableContent(error);
    ASSERT_TRUE(content) << error;
    struct Case {
        uint32_t pixelFormat;
        int width, height;
    };
    const Case cases[] = {
        {pixelFormat420f, xvfbWidth, xvfbHeight},
        {pixelFormatBGRA, xvfbWidth, xvfbHeight},
        {pixelFormat420f, 962, 541},
        {pixelFormatBGRA, 640, 360},
    };
    std::mt19937 random(7);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) +
                     (c.pixelFormat == pixelFormatBGRA ? " BGRA" : " NV12"));
        painter.paintQuadrants();
        RotatingSamples samples;
        auto queue = std::make_shared<SerialQueue>("test.capture.samples");
        platform::CaptureStreamConfiguration configuration;
        configuration.width = c.width;
        configuration.height = c.height;
        configuration.pixelFormat = c.pixelFormat;
        configuration.minimumFrameInterval = {1, 60};
        configuration.queueDepth = 3;
        auto stream = backend.makeStream(
            content->displays[0].displayID, configuration, queue,
            [&](const platform::CaptureSample& s) { samples.push(s); }, [](const std::string&) {}, error);
        ASSERT_TRUE(stream) << error;
        ASSERT_FALSE(stream->startCapture());

        std::uniform_int_distribution<int> x(0, xvfbWidth - 1), y(0, xvfbHeight - 1), count(1, 5);
        for (int step = 0; step < 16; ++step) {
            if (step % 6 == 5) {
                // Most of the screen at once: the whole grab.
                painter.fill(0, 0, xvfbWidth, xvfbHeight * 4 / 5, {uint8_t(step * 9), 40, 200, 255});
            } else {
                for (int n = count(random); n > 0; --n) {
                    const int x0 = x(random), y0 = y(random);
                    const int w =
                        std::uniform_int_distribution<int>(1, std::min(300, xvfbWidth - x0))(random);
                    const int h =
                        std::uniform_int_distribution<int>(1, std::min(200, xvfbHeight - y0))(random);
                    painter.fill(x0, y0, w, h,
                                 {uint8_t(random()), uint8_t(random()), uint8_t(random()), 255});
                }
            }
            const auto screen = backend.rootImage(error);
            ASSERT_TRUE(screen) << error;
            auto expected = PixelBuffer::make(
                c.pixelFormat == pixelFormatBGRA ? PixelFormat::bgra : PixelFormat::nv12, c.width, c.height);
            platform::ScreenImageConverter converter;
            ASSERT_TRUE(
                converter.convert(screen->data(0), screen->pitch(0), xvfbWidth, xvfbHeight, *expected));
            ASSERT_EQ(samples.waitForPicture(*expected), 0u) << "step " << step;
        }
        stream->stopCapture();
        queue->stop();
        EXPECT_GE(samples.partial(), 8u) << "most changes were grabbed in part";
        EXPECT_EQ(samples.uncovered(), 0u) << "changed pixels outside the named regions";
    }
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
