#include <gtest/gtest.h>

#include "support/ManualExecutor.h"
#include "video_send/VideoSendMetricsAccumulator.h"

namespace kavro::test {
namespace {

CapturedScreenFrame captured(uint64_t generation, int64_t width, int64_t height, int64_t desktopWidth,
                             int64_t desktopHeight) {
    CapturedScreenFrame frame;
    frame.streamWidth = width;
    frame.streamHeight = height;
    frame.desktopWidth = desktopWidth;
    frame.desktopHeight = desktopHeight;
    frame.generation = SessionGeneration(generation);
    return frame;
}

EncodedH264Frame h264(uint64_t generation, int64_t width, int64_t height) {
    EncodedH264Frame frame;
    frame.width = width;
    frame.height = height;
    frame.desktopWidth = 9999;
    frame.desktopHeight = 9999;
    frame.generation = SessionGeneration(generation);
    return frame;
}

TEST(VideoSendMetricsAccumulatorTest, CountsOnlyTheActiveGenerationAndTurnsIntervalsIntoRates) {
    ManualClock clock;
    VideoSendMetricsAccumulator metrics(clock);
    const auto g = SessionGeneration(3);

    // Before any reset with a generation nothing counts.
    metrics.recordCaptured(captured(0, 1, 1, 1, 1));
    metrics.recordSent(SessionGeneration(0), 100);
    clock.advance(1.0);
    EXPECT_EQ(metrics.takeInterval(), VideoSendMetricsInterval{});

    metrics.reset(g);
    for (int i = 0; i < 30; ++i) metrics.recordCaptured(captured(3, 1920, 1080, 3840, 2160));
    for (int i = 0; i < 20; ++i) metrics.recordEncoded(h264(3, 1920, 1088));
    for (int i = 0; i < 10; ++i) metrics.recordSent(g, 125000);
    metrics.recordSent(g, 0);                                 // counted, no bytes
    metrics.recordCaptured(captured(2, 640, 480, 640, 480));  // an older generation
    metrics.recordEncoded(h264(2, 640, 480));
    metrics.recordSent(SessionGeneration(2), 1000000);
    clock.advance(2.0);

    auto first = metrics.takeInterval();
    EXPECT_EQ(first.capturedFrames, 30u);
    EXPECT_EQ(first.encodedFrames, 20u);
    EXPECT_EQ(first.sentFrames, 11u);
    EXPECT_DOUBLE_EQ(first.captureFPS, 15.0);
    EXPECT_DOUBLE_EQ(first.encodeFPS, 10.0);
    EXPECT_DOUBLE_EQ(first.sendFPS, 5.5);
    EXPECT_DOUBLE_EQ(first.transmitMbps, 5.0);  // 1.25 MB in 2 s
    // The H.264 frame set the stream size; the desktop size is the captured frame's.
    EXPECT_EQ(first.streamWidth, 1920);
    EXPECT_EQ(first.streamHeight, 1088);
    EXPECT_EQ(first.desktopWidth, 3840);
    EXPECT_EQ(first.desktopHeight, 2160);

    // Totals go on across intervals; two intervals in the same instant divide by 1 ms.
    EncodedMF444Frame ultra;
    ultra.width = 2560;
    ultra.height = 1440;
    ultra.desktopWidth = 5120;
    ultra.desktopHeight = 2880;
    ultra.generation = g;
    metrics.recordEncoded(ultra);
    auto second = metrics.takeInterval();
    EXPECT_EQ(second.encodedFrames, 21u);
    EXPECT_EQ(second.capturedFrames, 30u);
    EXPECT_DOUBLE_EQ(second.encodeFPS, 1000.0);
    EXPECT_EQ(second.captureFPS, 0.0);
    EXPECT_EQ(second.desktopWidth, 5120);
    EXPECT_EQ(second.streamHeight, 1440);

    metrics.reset(std::nullopt);
    metrics.recordCaptured(captured(3, 1920, 1080, 3840, 2160));
    clock.advance(1.0);
    EXPECT_EQ(metrics.takeInterval(), VideoSendMetricsInterval{});
}

}  // namespace
}  // namespace kavro::test
