#include <gtest/gtest.h>

#include "support/LogCapture.h"
#include "support/ManualExecutor.h"
#include "support/RecordingVideoSurface.h"
#include "video_receive/VideoRenderer.h"

namespace kavro::test {

namespace {

DecodedVideoFrame frame(uint32_t id, int width = 1920, int height = 1080,
                        PixelFormat format = PixelFormat::nv12) {
    return {PixelBuffer::make(format, width, height), id, SessionGeneration{7}};
}

struct Fixture {
    std::shared_ptr<ManualExecutor> queue = std::make_shared<ManualExecutor>();
    std::shared_ptr<RecordingVideoSurface> surface = std::make_shared<RecordingVideoSurface>();
    std::shared_ptr<VideoRenderer> renderer;
    std::vector<uint32_t> presented;

    Fixture() {
        renderer = VideoRenderer::make(surface, queue);
        surface->setGeometry({{800, 450}, {1600, 900}, 2.0});
    }
    VideoRenderer::Completion completion() {
        return [this](uint32_t id, SessionGeneration generation) {
            EXPECT_EQ(generation, SessionGeneration{7});
            presented.push_back(id);
        };
    }
};

}  // namespace

TEST(VideoRendererTest, OnlyTheNewestFrameWaitsWhileOneIsBeingDrawn) {
    Fixture f;
    // Frames 2, 3 and 4 arrive while frame 1 is being drawn: 2 and 3 are replaced unseen.
    f.surface->setOnPresent([&](const platform::VideoDrawRequest&) {
        if (f.surface->requests().size() == 1) {
            for (uint32_t id = 2; id <= 4; ++id) f.renderer->enqueue(frame(id), f.completion());
        }
    });
    f.renderer->enqueue(frame(1), f.completion());
    EXPECT_EQ(f.queue->pendingCount(), 1u);
    f.queue->runPending();
    EXPECT_EQ(f.presented, (std::vector<uint32_t>{1, 4}));
    EXPECT_EQ(f.surface->requests().size(), 2u);
    EXPECT_EQ(f.queue->pendingCount(), 0u);  // one drain served all of them

    f.renderer->enqueue(frame(5), f.completion());
    f.renderer->enqueue(frame(6), f.completion());
    EXPECT_EQ(f.queue->pendingCount(), 1u);
    f.queue->runPending();
    EXPECT_EQ(f.presented, (std::vector<uint32_t>{1, 4, 6}));
}

TEST(VideoRendererTest, SkippedFramesNeverReportPresented) {
    Fixture f;
    f.surface->setDrawable(std::nullopt);  // no drawable free
    f.renderer->enqueue(frame(1), f.completion());
    f.queue->runPending();
    f.surface->setDrawable(platform::VideoSurface::Drawable{1600, 900});
    f.renderer->enqueue(frame(2, 0, 0), f.completion());  // no plan for an empty picture
    f.queue->runPending();
    EXPECT_TRUE(f.presented.empty());
    EXPECT_TRUE(f.surface->requests().empty());
    EXPECT_FALSE(f.renderer->viewport().isValid());

    f.renderer->enqueue(frame(3), f.completion());
    f.queue->runPending();
    EXPECT_EQ(f.presented, (std::vector<uint32_t>{3}));
}

TEST(VideoRendererTest, StoppedRendererRefusesFramesForGood) {
    Fixture f;
    f.renderer->enqueue(frame(1), f.completion());
    f.renderer->stop();
    f.queue->runPending();
    f.renderer->enqueue(frame(2), f.completion());
    f.queue->runPending();
    EXPECT_TRUE(f.presented.empty());
    EXPECT_TRUE(f.surface->requests().empty());
}

TEST(VideoRendererTest, ClearDropsTheWaitingFrameResetsTheViewportAndShowsBlack) {
    Fixture f;
    f.renderer->enqueue(frame(1), f.completion());
    f.queue->runPending();
    ASSERT_TRUE(f.renderer->viewport().isValid());

    f.renderer->enqueue(frame(2), f.completion());
    f.renderer->clear();
    f.queue->runPending();
    EXPECT_EQ(f.presented, (std::vector<uint32_t>{1}));
    EXPECT_EQ(f.surface->blackFrames(), 1);
    EXPECT_EQ(f.renderer->viewport(), VideoViewportSnapshot::reset(VideoRenderMode::stretchFill));

    // Not stopped: the next frame is drawn.
    f.renderer->enqueue(frame(3), f.completion());
    f.queue->runPending();
    EXPECT_EQ(f.presented, (std::vector<uint32_t>{1, 3}));
}

TEST(VideoRendererTest, FrameIsPlannedIntoTheDrawableAndTheViewportRecorded) {
    Fixture f;
    f.renderer->setRenderMode(VideoRenderMode::originalSize);
    f.surface->setDrawable(platform::VideoSurface::Drawable{2000, 1200});
    f.renderer->enqueue(frame(1, 1920, 1080, PixelFormat::bgra), f.completion());
    f.queue->runPending();
    auto request = f.surface->lastRequest();
    ASSERT_TRUE(request);
    EXPECT_EQ(request->destinationRect, (Rect{40, 60, 1920, 1080}));
    EXPECT_EQ(request->visibleSourceRect, (Rect{0, 0, 1920, 1080}));
    EXPECT_TRUE(request->steps.empty());
    EXPECT_TRUE(request->linearWorkingSpace);
    EXPECT_EQ(request->drawableWidth, 2000);
    EXPECT_EQ(request->drawableHeight, 1200);

    VideoViewportSnapshot expected;
    expected.mode = VideoRenderMode::originalSize;
    expected.sourceSize = {1920, 1080};
    expected.drawableSize = {2000, 1200};
    expected.destinationRect = {40, 60, 1920, 1080};
    expected.visibleSourceRect = {0, 0, 1920, 1080};
    expected.backingScaleFactor = 2.0;
    EXPECT_EQ(f.renderer->viewport(), expected);

    // A frame without a plan leaves the viewport as it was.
    f.renderer->enqueue(frame(2, 0, 1080), f.completion());
    f.queue->runPending();
    EXPECT_EQ(f.renderer->viewport(), expected);

    f.renderer->setRenderMode(VideoRenderMode::stretchDirectSRGB);
    f.renderer->enqueue(frame(3), f.completion());
    f.queue->runPending();
    EXPECT_FALSE(f.surface->lastRequest()->linearWorkingSpace);
    EXPECT_EQ(f.surface->lastRequest()->steps.size(), 1u);
}

TEST(VideoRendererTest, ModeChangeLogsOnceAndResetsTheViewport) {
    LogCapture capture;
    Fixture f;
    f.renderer->enqueue(frame(1), f.completion());
    f.queue->runPending();
    const auto planned = f.renderer->viewport();
    f.renderer->setRenderMode(VideoRenderMode::stretchFill);  // the current mode
    EXPECT_EQ(f.renderer->viewport(), planned);
    f.renderer->setRenderMode(VideoRenderMode::stretchNearest);
    EXPECT_EQ(f.renderer->viewport(), VideoViewportSnapshot::reset(VideoRenderMode::stretchNearest));
    EXPECT_EQ(capture.messages("VIDEO][RENDER][MODE"), (std::vector<std::string>{"mode=stretch-nearest"}));
}

TEST(VideoRendererTest, PixelFormatIsLoggedWhenItChanges) {
    LogCapture capture;
    Fixture f;
    auto videoRange = frame(3);
    videoRange.pixelBuffer->colorRange = ColorRange::video;
    for (auto& next : {frame(1), frame(2), videoRange, frame(4, 1280, 720, PixelFormat::bgra)}) {
        f.renderer->enqueue(next, f.completion());
        f.queue->runPending();
    }
    EXPECT_EQ(capture.messages("VIDEO][RENDER][PIXEL_FORMAT"),
              (std::vector<std::string>{
                  "fourcc=420f value=875704422 range=full-range-0-255 size=1920x1080 planes=2",
                  "fourcc=420v value=875704438 range=video-range-16-235 size=1920x1080 planes=2",
                  "fourcc=BGRA value=1111970369 range=rgb-full-range size=1280x720 planes=1",
              }));
    EXPECT_EQ(fourCCOrDecimalText(0x80000000u), "2147483648");
}

TEST(VideoRendererTest, ScaleLineOnNewSignaturesAtMostEveryQuarterSecond) {
    LogCapture capture;
    Fixture f;
    auto draw = [&](uint32_t id) {
        f.renderer->enqueue(frame(id), f.completion());
        f.queue->runPending();
    };
    auto lines = [&] { return capture.messages("VIDEO][RENDER][SCALE").size(); };
    draw(1);
    EXPECT_EQ(lines(), 1u);
    draw(2);  // same signature
    EXPECT_EQ(lines(), 1u);

    // A mode change within 0.25 s: the new signature waits, then logs once.
    f.queue->advance(0.1);
    f.renderer->setRenderMode(VideoRenderMode::stretchSmooth);
    draw(3);
    EXPECT_EQ(lines(), 1u);
    f.queue->advance(0.2);
    draw(4);
    EXPECT_EQ(lines(), 2u);
    draw(5);
    EXPECT_EQ(lines(), 2u);

    // New surface geometry forgets the signature: the next frame logs again.
    f.queue->advance(1.0);
    f.surface->setGeometry({{800, 450}, {1600, 900}, 2.0});
    draw(6);
    EXPECT_EQ(lines(), 3u);
    EXPECT_EQ(
        capture.messages("VIDEO][RENDER][SCALE").back(),
        "source=1920x1080 logical=800x450 drawable=1600x900 backing_scale=2.00 source_rect=0,0,1920x1080 "
        "target=0,0,1600x900 mode=stretch-smooth scale_x=0.8333 scale_y=0.8333 filter=affine-smooth "
        "sharpness=0.00 contrast=1.00 crop=false");
}

TEST(VideoRendererTest, FrameWithoutCompletionIsStillDrawn) {
    Fixture f;
    f.renderer->enqueue(frame(1), nullptr);
    f.queue->runPending();
    EXPECT_EQ(f.surface->requests().size(), 1u);
}

}  // namespace kavro::test
