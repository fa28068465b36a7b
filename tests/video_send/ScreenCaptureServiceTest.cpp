// The screen capture service on a scripted capture backend and virtual time:
// stream build and events, the sample path (idle frames, stale streams, HDR
// first buffers), changed regions, the 1 s repeat, cadence updates, and the
// lock-screen mode.
#include <gtest/gtest.h>

#include "support/LogCapture.h"
#include "support/ManualExecutor.h"
#include "support/fakes/FakeCapturePlatform.h"
#include "video_send/ScreenCaptureService.h"

namespace kavro::test {
namespace {

using Kind = ScreenCaptureEvent::Kind;

class ScreenCaptureServiceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ScreenCaptureService::Options options;
        options.sampleQueue = queue;
        options.heartbeatQueue = queue;
        options.taskQueue = queue;
        options.clock = &queue->clock();
        options.isLoginWindowProcessRole = [this] { return loginWindow; };
        service = ScreenCaptureService::create(platform.capture, platform.lock, platform.displays, options);
    }

    void start(VideoCodecMode codec = VideoCodecMode::h264, uint64_t generation = 3, int64_t width = 0,
               int64_t height = 0) {
        ScreenCaptureConfiguration configuration;
        configuration.requestedWidth = width;
        configuration.requestedHeight = height;
        configuration.fps = 30;
        configuration.generation = SessionGeneration(generation);
        configuration.codec = codec;
        service->start(
            configuration, [this](const CapturedScreenFrame& frame) { frames.push_back(frame); },
            [this](const ScreenCaptureEvent& event, SessionGeneration g) {
                events.push_back({event, g.rawValue});
            });
        queue->runPending();
    }

    std::vector<Kind> kinds() const {
        std::vector<Kind> result;
        for (const auto& e : events) result.push_back(e.first.kind);
        return result;
    }
    std::shared_ptr<FakeCaptureStream> stream() { return platform.capture->lastStream(); }

    FakeCapturePlatform platform;
    LogCapture log{true};
    std::shared_ptr<ManualExecutor> queue = std::make_shared<ManualExecutor>();
    bool loginWindow = false;
    std::shared_ptr<ScreenCaptureService> service;
    std::vector<CapturedScreenFrame> frames;
    std::vector<std::pair<ScreenCaptureEvent, uint64_t>> events;
};

TEST_F(ScreenCaptureServiceTest, BuildsAStreamOfTheFittedSizeAndReportsPreparedThenStarted) {
    platform.displays->setSingleDisplay(1, 1366, 768);
    platform.capture->displays = {{1, 1366, 768}};
    start(VideoCodecMode::h264, 3, 1280, 720);
    ASSERT_EQ(kinds(), (std::vector<Kind>{Kind::prepared, Kind::started}));
    EXPECT_EQ(events[0].first, ScreenCaptureEvent::prepared(1280, 718, 1366, 768));
    ASSERT_TRUE(stream());
    EXPECT_EQ(stream()->configuration.pixelFormat, pixelFormat420f);
    EXPECT_EQ(stream()->configuration.queueDepth, 3);
    EXPECT_EQ(stream()->configuration.minimumFrameInterval, (MediaTime{1, 30}));
    EXPECT_FALSE(stream()->configuration.showsCursor);
    EXPECT_EQ(stream()->startCount, 1);

    service->stop();
    queue->runPending();
    EXPECT_EQ(stream()->stopCount, 1);
    EXPECT_EQ(events.back(), (std::pair{ScreenCaptureEvent::stopped(), uint64_t{3}}));
}

TEST_F(ScreenCaptureServiceTest, StartFailuresAreReportedWithTheirTexts) {
    platform.capture->contentError = "no X display";
    start();
    EXPECT_EQ(events.back().first, ScreenCaptureEvent::error("ScreenCaptureKit start failed: no X display"));

    events.clear();
    platform.capture->contentError.reset();
    platform.capture->displays.clear();
    start();
    EXPECT_EQ(events.back().first, ScreenCaptureEvent::error("No display is available for capture."));

    // At the login window it waits 40 x 500 ms for a display first.
    events.clear();
    loginWindow = true;
    start();
    EXPECT_TRUE(events.empty());
    queue->advance(19.9);
    EXPECT_TRUE(events.empty());
    queue->advance(0.1);
    EXPECT_EQ(events.back().first,
              ScreenCaptureEvent::error("LoginWindow display source is not ready after 20 seconds."));
    EXPECT_EQ(log.messages("STARTUP][LOGINWINDOW][DISPLAY_WAIT", "WARN").size(),
              11u);  // attempts 1, 4, ..., 40

    events.clear();
    start();
    queue->advance(1.5);
    platform.capture->displays = {{1, 1920, 1080}};
    queue->advance(0.5);
    EXPECT_EQ(kinds(), (std::vector<Kind>{Kind::prepared, Kind::started}));
    EXPECT_TRUE(log.contains("generation=3 attempts=4 displays=1"));
}

TEST_F(ScreenCaptureServiceTest, StopBeforeTheBuildSendsNothing) {
    ScreenCaptureConfiguration configuration;
    configuration.generation = SessionGeneration(3);
    service->start(
        configuration, [](const CapturedScreenFrame&) {},
        [this](const ScreenCaptureEvent& e, SessionGeneration g) {
            events.push_back({e, g.rawValue});
        });
    service->stop();
    queue->runPending();
    EXPECT_TRUE(events.empty());
    EXPECT_TRUE(platform.capture->streams.empty());
}

TEST_F(ScreenCaptureServiceTest, IdleSamplesAreDroppedAfterTheFirstFrameAndTheLastFrameRepeatsEverySecond) {
    start();
    stream()->deliverIdle();  // no image: nothing to hand out yet
    stream()->deliverFrame();
    stream()->deliverIdle();
    stream()->deliver(
        {platform::captureFrameStatusBlank, PixelBuffer::make(PixelFormat::nv12, 8, 8), {}, {}, {}});
    queue->runPending();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_FALSE(frames[0].isHeartbeat);
    EXPECT_EQ(frames[0].streamWidth, 1920);

    queue->advance(0.95);
    EXPECT_EQ(frames.size(), 1u);
    queue->advance(0.1);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_TRUE(frames[1].isHeartbeat);
    EXPECT_EQ(frames[1].pixelBuffer, frames[0].pixelBuffer) << "the same buffer, no copy";
    queue->advance(1.0);
    EXPECT_EQ(frames.size(), 3u);

    // The statistics line after 30 s counts repeats and skipped samples.
    queue->advance(28);
    stream()->deliverFrame();
    queue->runPending();
    const auto lines = log.messages("VIDEO][CAPTURE][SOURCE_DIRECT");
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find("skipped_status=2"), std::string::npos) << lines.back();
    EXPECT_NE(lines.back().find("mode=h264-source-direct cursor=excluded"), std::string::npos);
}

TEST_F(ScreenCaptureServiceTest, FramesCarryTheStreamsChangedRegionsOnlyWhileTheChainHolds) {
    start();
    const std::vector<PixelRegion> square{{10, 20, 30, 40}};
    auto sample = [](int width, int height, std::optional<std::vector<PixelRegion>> regions) {
        return platform::CaptureSample{platform::captureFrameStatusComplete,
                                       PixelBuffer::make(PixelFormat::nv12, width, height),
                                       {0, 1000},
                                       std::nullopt,
                                       std::nullopt,
                                       std::move(regions)};
    };
    stream()->deliver(sample(1920, 1080, square));  // the service's first frame follows nothing
    stream()->deliver(sample(1920, 1080, square));
    stream()->deliver(sample(1920, 1080, std::nullopt));  // the stream did not say
    stream()->deliver(sample(960, 540, square));          // a picture of half the stream's size
    queue->runPending();
    queue->advance(1.05);  // the repeat of a still screen
    ASSERT_EQ(frames.size(), 5u);
    EXPECT_EQ(frames[0].changedRegions, std::nullopt);
    EXPECT_EQ(frames[1].changedRegions, square);
    EXPECT_EQ(frames[2].changedRegions, std::nullopt);
    EXPECT_EQ(frames[3].changedRegions, (std::vector<PixelRegion>{{16, 36, 68, 88}})) << "rounded outward";
    EXPECT_TRUE(frames[4].isHeartbeat);
    EXPECT_EQ(frames[4].changedRegions, std::nullopt);

    // A locked screen's screenshot stands between two stream pictures: the next says nothing.
    platform.lock->locked = true;
    queue->advance(0.1);
    platform.lock->locked = false;
    stream()->deliver(sample(1920, 1080, square));
    queue->runPending();
    ASSERT_EQ(frames.size(), 7u);
    EXPECT_EQ(frames[5].pixelBuffer->format(), PixelFormat::bgra);
    EXPECT_EQ(frames[5].changedRegions, std::nullopt);
    EXPECT_EQ(frames[6].changedRegions, std::nullopt);
}

TEST_F(ScreenCaptureServiceTest, FourTileFramesGetNoRepeats) {
    start(VideoCodecMode::mjpeg444FourTile);
    EXPECT_EQ(stream()->configuration.pixelFormat, pixelFormatBGRA);
    stream()->deliverFrame();
    queue->runPending();
    queue->advance(5);
    EXPECT_EQ(frames.size(), 1u);
}

TEST_F(ScreenCaptureServiceTest, SamplesOfAReplacedStreamAreDropped) {
    start();
    auto old = stream();
    start();
    old->deliverFrame();
    queue->runPending();
    EXPECT_TRUE(frames.empty());
    stream()->deliverFrame();
    queue->runPending();
    EXPECT_EQ(frames.size(), 1u);
}

TEST_F(ScreenCaptureServiceTest, AnHDRFirstBufferIsDroppedAndReportedOnce) {
    start();
    stream()->deliverFrame(std::string("SMPTE_ST_2084_PQ"));
    stream()->deliverFrame(std::string("SMPTE_ST_2084_PQ"));
    queue->runPending();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(events.back().first.kind, Kind::hdrDetected);
    EXPECT_EQ(events.back().first.message, "transfer=SMPTE_ST_2084_PQ primaries=nil");
}

TEST_F(ScreenCaptureServiceTest, VisibilityChangesTheCadenceWithoutARestart) {
    start();
    service->updateVisibility(true, 6, SessionGeneration(3));
    queue->runPending();
    ASSERT_FALSE(stream()->updates.empty());
    EXPECT_EQ(stream()->updates.back().minimumFrameInterval, (MediaTime{1, 1}));
    EXPECT_EQ(stream()->updates.back().queueDepth, 3);
    EXPECT_TRUE(
        log.contains("generation=3 hidden=1 view_seq=6 source_request_fps=1 output_fps=1 interval_ms=1000"));
    const size_t updates = stream()->updates.size();
    service->updateVisibility(false, 5, SessionGeneration(3));  // older sequence
    service->updateVisibility(false, 6, SessionGeneration(4));  // other generation
    queue->runPending();
    EXPECT_EQ(stream()->updates.size(), updates);
    service->updateVisibility(false, 6, SessionGeneration(3));
    queue->runPending();
    EXPECT_TRUE(log.contains("interval_ms=33"));
    EXPECT_EQ(platform.capture->streams.size(), 1u);
}

TEST_F(ScreenCaptureServiceTest, LockedScreenIsSentAsScreenshotsAndTheStreamIsRebuiltAfterUnlock) {
    start();
    stream()->deliverFrame();
    queue->runPending();
    frames.clear();
    platform.lock->locked = true;
    queue->advance(0.1);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].pixelBuffer->format(), PixelFormat::bgra);
    EXPECT_EQ(frames[0].duration, (MediaTime{1, 10}));
    stream()->deliverFrame();  // the stream is silenced while screenshots are the source
    queue->runPending();
    EXPECT_EQ(frames.size(), 1u);
    queue->advance(0.905);
    EXPECT_EQ(frames.size(), 10u) << "ten a second";
    EXPECT_TRUE(log.contains("locked=1 action=enable-10fps-sck-screenshot-single-source"));

    events.clear();
    platform.lock->locked = false;
    queue->advance(0.1);
    EXPECT_TRUE(log.contains("serial=1 action=restart-scstream begin=1"));
    EXPECT_TRUE(log.contains("serial=1 action=restart-scstream complete=1"));
    EXPECT_EQ(platform.capture->streams.size(), 2u);
    EXPECT_EQ(kinds(), (std::vector<Kind>{Kind::prepared, Kind::started}));
    EXPECT_EQ(events[0].second, 3u);
}

TEST_F(ScreenCaptureServiceTest, FailingScreenshotsLeaveTheStreamRunning) {
    platform.capture->screenshotError = "no display";
    start();
    platform.lock->locked = true;
    queue->advance(0.5);
    stream()->deliverFrame();
    queue->runPending();
    EXPECT_EQ(frames.size(), 1u);
    EXPECT_GE(platform.capture->screenshotCount, 4);
    EXPECT_EQ(log.messages("VIDEO][CAPTURE][LOCK_SCREEN", "WARN").size(), 1u) << "rate-limited";
    platform.lock->locked = false;
    queue->advance(0.2);
    EXPECT_EQ(platform.capture->streams.size(), 1u) << "no screenshot was handed out: no rebuild";
}

TEST(CaptureSizing, FittedCaptureSize) {
    struct Case {
        int64_t sw, sh, lw, lh, w, h;
    };
    const Case cases[] = {{5120, 2880, 3840, 2160, 3840, 2160}, {2880, 1800, 3840, 2160, 2880, 1800},
                          {1366, 768, 1280, 720, 1280, 718},    {1920, 1080, 1, 1, 2, 2},
                          {1921, 1081, 0, 0, 1920, 1080},       {1920, 1080, 0, 540, 960, 540},
                          {640, 480, 3840, 2160, 640, 480},     {1, 1, 0, 0, 2, 2}};
    for (const auto& c : cases) {
        EXPECT_EQ(fittedCaptureSize(c.sw, c.sh, c.lw, c.lh), (CaptureSize{c.w, c.h}))
            << c.sw << "x" << c.sh << " in " << c.lw << "x" << c.lh;
    }
    EXPECT_EQ(captureQueueDepth(3000, 2000), 2);
    EXPECT_EQ(captureQueueDepth(2880, 1800), 3);
}

}  // namespace
}  // namespace kavro::test
