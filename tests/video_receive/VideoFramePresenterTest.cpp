#include <gtest/gtest.h>

#include "FakeVideoFrameSink.h"
#include "support/LogCapture.h"
#include "support/ManualExecutor.h"
#include "support/RecordingVideoSurface.h"
#include "video_receive/VideoFramePresenter.h"
#include "video_receive/VideoMetricsAccumulator.h"
#include "video_receive/VideoRenderer.h"

namespace kavro::test {
namespace {

DecodedVideoFrame frameWithID(uint32_t id, uint64_t generation = 1) {
    return DecodedVideoFrame{PixelBuffer::make(PixelFormat::nv12, 16, 16), id, SessionGeneration(generation)};
}

struct PresenterFixture : ::testing::Test {
    std::shared_ptr<VideoFramePresenter> presenter = VideoFramePresenter::create();
    std::vector<std::pair<uint32_t, uint64_t>> presented;

    void SetUp() override {
        presenter->setPresentedHandler([this](uint32_t id, SessionGeneration generation) {
            presented.emplace_back(id, generation.rawValue);
        });
    }
};

TEST_F(PresenterFixture, WithoutRendererFramesAreDroppedAndSnapshotIsTheDesiredMode) {
    presenter->present(frameWithID(1));
    presenter->clearSurface();
    EXPECT_TRUE(presented.empty());
    presenter->setDesiredRenderMode(VideoRenderMode::stretchNearest);
    EXPECT_EQ(presenter->viewportSnapshot(), VideoViewportSnapshot::reset(VideoRenderMode::stretchNearest));
    EXPECT_EQ(presenter->viewportSnapshot().backingScaleFactor, 1.0);
}

TEST_F(PresenterFixture, ModeSetBeforeAnyViewIsAppliedOnAttach) {
    presenter->setDesiredRenderMode(VideoRenderMode::originalSize);
    auto renderer = std::make_shared<FakeVideoFrameSink>();
    presenter->attach(renderer);
    presenter->setDesiredRenderMode(VideoRenderMode::stretchSmooth);
    EXPECT_EQ(renderer->renderModes,
              (std::vector<VideoRenderMode>{VideoRenderMode::originalSize, VideoRenderMode::stretchSmooth}));
}

TEST_F(PresenterFixture, OnlyPresentedFramesAreReported) {
    auto renderer = std::make_shared<FakeVideoFrameSink>();
    presenter->attach(renderer);
    presenter->present(frameWithID(1));
    presenter->present(frameWithID(2, 7));  // replaces frame 1 before it was drawn
    EXPECT_TRUE(renderer->presentWaiting());
    EXPECT_FALSE(renderer->presentWaiting());
    EXPECT_EQ(renderer->enqueuedFrameIDs, (std::vector<uint32_t>{1, 2}));
    EXPECT_EQ(presented, (std::vector<std::pair<uint32_t, uint64_t>>{{2, 7}}));

    renderer->currentViewport.sourceSize = {1920, 1080};
    EXPECT_EQ(presenter->viewportSnapshot().sourceSize, (Size{1920, 1080}));
    presenter->clearSurface();
    EXPECT_EQ(renderer->clearCount, 1);
}

TEST_F(PresenterFixture, DetachLetsGoOnlyOfTheAttachedRenderer) {
    auto older = std::make_shared<FakeVideoFrameSink>();
    auto newer = std::make_shared<FakeVideoFrameSink>();
    presenter->attach(older);
    presenter->attach(newer);
    presenter->detach(older);  // an older view dismantled after the newer one attached
    presenter->present(frameWithID(3));
    EXPECT_EQ(newer->enqueuedFrameIDs, (std::vector<uint32_t>{3}));
    EXPECT_TRUE(older->enqueuedFrameIDs.empty());

    presenter->detach(newer);
    presenter->present(frameWithID(4));
    EXPECT_EQ(newer->enqueuedFrameIDs, (std::vector<uint32_t>{3}));
    EXPECT_EQ(presenter->viewportSnapshot(), VideoViewportSnapshot::reset(VideoRenderMode::stretchFill));
}

TEST_F(PresenterFixture, RendererGoneWithItsViewDropsFrames) {
    auto renderer = std::make_shared<FakeVideoFrameSink>();
    presenter->attach(renderer);
    renderer.reset();
    presenter->present(frameWithID(5));
    EXPECT_EQ(presenter->viewportSnapshot(), VideoViewportSnapshot::reset(VideoRenderMode::stretchFill));
}

TEST_F(PresenterFixture, CompletionAfterThePresenterIsGoneDoesNothing) {
    auto renderer = std::make_shared<FakeVideoFrameSink>();
    presenter->attach(renderer);
    presenter->present(frameWithID(6));
    presenter.reset();
    EXPECT_TRUE(renderer->presentWaiting());
    EXPECT_TRUE(presented.empty());
}

TEST_F(PresenterFixture, RealRendererTakesTheModeFramesAndClearAndHandsBackItsViewport) {
    LogCapture log;
    auto queue = std::make_shared<ManualExecutor>();
    auto surface = std::make_shared<RecordingVideoSurface>();
    auto renderer = VideoRenderer::make(surface, queue);
    presenter->setDesiredRenderMode(VideoRenderMode::aspectCropFill);
    presenter->attach(renderer);
    EXPECT_EQ(renderer->renderMode(), VideoRenderMode::aspectCropFill);

    presenter->present(frameWithID(1, 3));
    queue->runPending();
    EXPECT_EQ(presented, (std::vector<std::pair<uint32_t, uint64_t>>{{1, 3}}));
    const auto viewport = presenter->viewportSnapshot();
    EXPECT_EQ(viewport, renderer->viewport());
    EXPECT_EQ(viewport.mode, VideoRenderMode::aspectCropFill);
    EXPECT_EQ(viewport.sourceSize, (Size{16, 16}));

    presenter->clearSurface();
    queue->runPending();
    EXPECT_EQ(surface->blackFrames(), 1);
    EXPECT_EQ(presenter->viewportSnapshot(), VideoViewportSnapshot::reset(VideoRenderMode::aspectCropFill));
    presenter->detach(renderer);
    renderer->stop();
}

VideoFrame packet(uint32_t payloadBytes, uint32_t width, uint32_t height, uint32_t desktopWidth,
                  uint32_t desktopHeight) {
    VideoFrame frame;
    frame.header.videoWidth = width;
    frame.header.videoHeight = height;
    frame.header.desktopWidth = desktopWidth;
    frame.header.desktopHeight = desktopHeight;
    frame.payload.resize(payloadBytes);
    return frame;
}

TEST(VideoMetricsAccumulator, RatesOverTheIntervalWithHeadersCounted) {
    ManualClock clock;
    VideoMetricsAccumulator metrics(clock);
    metrics.recordReceived(packet(1190, 3840, 2160, 1920, 1080));
    clock.advance(0.25);
    metrics.recordReceived(packet(9940, 1920, 1080, 0, 0));
    EXPECT_TRUE(metrics.recordDecoded());
    EXPECT_FALSE(metrics.recordDecoded());
    metrics.recordPresented();
    clock.advance(0.25);

    auto sample = metrics.takeSample();
    VideoMetricsSample expected;
    expected.totalReceived = 2;
    expected.totalDecoded = 2;
    expected.totalPresented = 1;
    expected.receiveFPS = 4;
    expected.decodeFPS = 4;
    expected.renderFPS = 2;
    expected.receiveMbps = (1250 + 10000) * 8 / 1e6 / 0.5;
    expected.streamWidth = 1920;  // the last packet's sizes, zeros included
    expected.streamHeight = 1080;
    expected.desktopWidth = 0;
    expected.desktopHeight = 0;
    expected.lastReceiveUptime = clock.uptime() - 0.25;
    EXPECT_EQ(sample, expected);

    // Same instant: the interval floor of 1 ms.
    metrics.recordReceived(packet(0, 1, 1, 1, 1));
    auto immediate = metrics.takeSample();
    EXPECT_DOUBLE_EQ(immediate.receiveFPS, 1000);
    EXPECT_EQ(immediate.totalReceived, 3u);
}

TEST(VideoMetricsAccumulator, TransitionFlagAndReset) {
    ManualClock clock;
    VideoMetricsAccumulator metrics(clock);
    EXPECT_TRUE(metrics.recordDecoded());
    EXPECT_FALSE(metrics.recordDecoded());
    metrics.setDecodedTransitionPending();
    EXPECT_TRUE(metrics.recordDecoded());
    metrics.recordReceived(packet(10, 2, 2, 2, 2));
    metrics.reset();
    EXPECT_TRUE(metrics.recordDecoded());
    auto sample = metrics.takeSample();
    EXPECT_EQ(sample.totalReceived, 0u);
    EXPECT_EQ(sample.totalDecoded, 1u);
    EXPECT_FALSE(sample.lastReceiveUptime.has_value());
    EXPECT_EQ(sample.streamWidth, 0);
}

}  // namespace
}  // namespace kavro::test
