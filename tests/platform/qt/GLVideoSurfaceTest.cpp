#include <gtest/gtest.h>

#include <QScreen>
#include <QWindow>
#include <atomic>

#include "QtTestSupport.h"
#include "support/LogCapture.h"
#include "support/ManualExecutor.h"
#include "support/RecordingVideoSurface.h"
#include "video_receive/VideoRenderer.h"

namespace kavro::test {

using platform::GLVideoPipeline;
using platform::VideoKernel;

namespace {

struct Geometry {
    const char* name;
    int viewWidth;
    int viewHeight;
    std::function<PixelBufferRef()> frame;
};

// A reduction by about 3.2 (halving steps and the integer box run) from a
// video-range BT.601 NV12 frame, and a non-uniform enlargement of a BGRA frame.
const Geometry geometries[] = {
    {"reduce-nv12", 64, 40, [] { return chartFrameNV12(203, 131, ColorRange::video, ColorMatrix::bt601); }},
    {"enlarge-bgra", 100, 70, [] { return chartFrame(48, 30); }},
};

// Draws one frame through a renderer on the view's surface, on virtual time,
// and answers the GL picture and the CPU reference of the very same request.
struct RenderedFrame {
    Rgba8Image gl;
    Rgba8Image reference;
    bool presented = false;
};

RenderedFrame renderThroughView(platform::GLVideoSurfaceView& view, VideoRenderMode mode,
                                PixelBufferRef buffer) {
    auto queue = std::make_shared<ManualExecutor>();
    auto recorder = std::make_shared<RecordingVideoSurface>(view.surface());
    auto renderer = VideoRenderer::make(recorder, queue);
    renderer->setRenderMode(mode);
    RenderedFrame result;
    renderer->enqueue({buffer, 1, SessionGeneration{1}},
                      [&](uint32_t, SessionGeneration) { result.presented = true; });
    queue->runPending();
    if (!result.presented) return result;
    const QImage grabbed = view.grabFramebuffer();
    saveArtifact(grabbed, std::string("gl-") + std::string(rawValue(mode)));
    result.gl = toRgba8(grabbed);
    result.reference = renderReference(*recorder->lastRequest());
    saveArtifact(QImage(result.reference.rgba.data(), result.reference.width, result.reference.height,
                        QImage::Format_RGBA8888)
                     .copy(),
                 std::string("cpu-") + std::string(rawValue(mode)));
    return result;
}

class GLVideoModeTest : public testing::TestWithParam<VideoRenderMode> {};

}  // namespace

TEST_P(GLVideoModeTest, GLPictureMatchesTheCPUReference) {
    KAVRO_REQUIRE_QT();
    for (const auto& geometry : geometries) {
        SCOPED_TRACE(geometry.name);
        auto view = showVideoView(geometry.viewWidth, geometry.viewHeight);
        ASSERT_EQ(view->surface()->availableKernels(), platform::VideoKernelSet::all())
            << view->pipelineBuildLog();
        auto frame = renderThroughView(*view, GetParam(), geometry.frame());
        ASSERT_TRUE(frame.presented);
        const auto difference = compareImages(frame.gl, frame.reference);
        EXPECT_LE(difference.maximum, 2)
            << "worst pixel at " << difference.x << "," << difference.y << " (from the top)";
    }
}

INSTANTIATE_TEST_SUITE_P(AllModes, GLVideoModeTest, testing::ValuesIn(allVideoRenderModes()),
                         [](const testing::TestParamInfo<VideoRenderMode>& info) {
                             std::string name(rawValue(info.param));
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

TEST(GLVideoSurfaceTest, KernelsThatFailToCompileFallBackAndWarnOnce) {
    KAVRO_REQUIRE_QT();
    LogCapture capture;
    GLVideoPipeline::Options options;
    for (auto kernel : {VideoKernel::nearestNeighbor, VideoKernel::area2, VideoKernel::area4,
                        VideoKernel::pixelCenterLinear, VideoKernel::defringe}) {
        options.brokenKernels.insert(kernel);
    }
    auto view = showVideoView(64, 40, options);
    platform::VideoKernelSet expected;
    expected.insert(VideoKernel::bicubic);
    EXPECT_EQ(view->surface()->availableKernels(), expected);
    EXPECT_NE(view->pipelineBuildLog().find("nearest"), std::string::npos);

    auto queue = std::make_shared<ManualExecutor>();
    auto recorder = std::make_shared<RecordingVideoSurface>(view->surface());
    auto renderer = VideoRenderer::make(recorder, queue);
    const auto buffer = chartFrameNV12(203, 131, ColorRange::full, ColorMatrix::bt709);
    for (auto mode : allVideoRenderModes()) {
        SCOPED_TRACE(rawValue(mode));
        renderer->setRenderMode(mode);
        bool presented = false;
        renderer->enqueue({buffer, 1, SessionGeneration{1}},
                          [&](uint32_t, SessionGeneration) { presented = true; });
        queue->runPending();
        ASSERT_TRUE(presented);
        const auto difference =
            compareImages(toRgba8(view->grabFramebuffer()), renderReference(*recorder->lastRequest()));
        EXPECT_LE(difference.maximum, 2);
    }
    std::vector<std::string> warnings;
    for (const auto& line : capture.lines()) {
        if (line.rfind("[WARN]", 0) == 0) warnings.push_back(line);
    }
    EXPECT_EQ(warnings.size(), 4u) << testing::PrintToString(warnings);
    EXPECT_EQ(capture.messages("VIDEO][RENDER][AREA", "WARN"),
              (std::vector<std::string>{"custom area kernel unavailable; fallback=lanczos"}));

    // A bicubic program that does not build: multipass Lanczos instead, one warning.
    GLVideoPipeline::Options noBicubic;
    noBicubic.brokenKernels.insert(VideoKernel::bicubic);
    auto second = showVideoView(64, 40, noBicubic);
    auto secondRecorder = std::make_shared<RecordingVideoSurface>(second->surface());
    auto secondRenderer = VideoRenderer::make(secondRecorder, queue);
    for (auto mode : {VideoRenderMode::stretchBicubicCatmullRom, VideoRenderMode::stretchBicubicBSpline}) {
        secondRenderer->setRenderMode(mode);
        secondRenderer->enqueue({buffer, 2, SessionGeneration{1}}, nullptr);
        queue->runPending();
        EXPECT_EQ(secondRecorder->lastRequest()->steps.front().kind,
                  platform::VideoFilterStep::Kind::lanczos);
    }
    EXPECT_EQ(capture.messages("VIDEO][RENDER][BICUBIC", "WARN"),
              (std::vector<std::string>{"CIBicubicScaleTransform unavailable; fallback=multipass-lanczos"}));
}

TEST(GLVideoSurfaceTest, DecodedFrameShownInAWindowMatchesTheReference) {
    KAVRO_REQUIRE_QT();
    auto view = showVideoView(320, 200);
    view->setWindowTitle("Kavro video surface test");
    auto recorder = std::make_shared<RecordingVideoSurface>(view->surface());
    // The renderer's own serial queue, as in the application.
    auto renderer = VideoRenderer::make(recorder);
    const auto buffer = chartFrameNV12(256, 144, ColorRange::full, ColorMatrix::bt709);

    for (auto mode : {VideoRenderMode::originalSize, VideoRenderMode::stretchFill}) {
        SCOPED_TRACE(rawValue(mode));
        renderer->setRenderMode(mode);
        const int composedBefore = view->composedCount();
        std::atomic<bool> presented{false};
        renderer->enqueue({buffer, 7, SessionGeneration{3}},
                          [&](uint32_t frameID, SessionGeneration generation) {
                              EXPECT_EQ(frameID, 7u);
                              EXPECT_EQ(generation, SessionGeneration{3});
                              presented = true;
                          });
        ASSERT_TRUE(processEventsUntil([&] { return presented && view->composedCount() > composedBefore; }));
        const auto reference = renderReference(*recorder->lastRequest());

        // What the X server shows in the window, read back from the server.
        QImage shown;
        ImageDifference difference{256, 0, 0};
        processEventsUntil(
            [&] {
                shown = view->screen()->grabWindow(view->winId()).toImage();
                difference = compareImages(toRgba8(shown), reference);
                return difference.maximum <= 2;
            },
            10);
        saveArtifact(shown, std::string("window-") + std::string(rawValue(mode)));
        EXPECT_EQ(shown.width(), 320);
        EXPECT_EQ(shown.height(), 200);
        EXPECT_LE(difference.maximum, 2) << "worst pixel at " << difference.x << "," << difference.y;
        if (mode == VideoRenderMode::originalSize) {
            // Centred with black around it: destination (32, 28) from the bottom-left.
            EXPECT_EQ(recorder->lastRequest()->destinationRect, (Rect{32, 28, 256, 144}));
            const QColor corner = shown.pixelColor(5, 5);
            EXPECT_EQ(corner.red() + corner.green() + corner.blue(), 0);
        }
    }

    // Clear shows black.
    const int composedBefore = view->composedCount();
    renderer->clear();
    ASSERT_TRUE(processEventsUntil([&] { return view->composedCount() > composedBefore; }));
    EXPECT_EQ(renderer->viewport(), VideoViewportSnapshot::reset(VideoRenderMode::stretchFill));
    const auto black = toRgba8(view->grabFramebuffer());
    EXPECT_EQ(std::count(black.rgba.begin(), black.rgba.end(), 0), 320 * 200 * 3);
    renderer->stop();
}

// The view draws into its own framebuffer: a repaint without a new frame
// keeps the picture, and a resized view shows the last frame stretched to its
// new size (each pixel from the old picture's pixel under its centre) until
// the renderer sends one planned for that size.
TEST(GLVideoSurfaceTest, LastFrameStaysAndStretchesWithTheViewUntilTheNextOne) {
    KAVRO_REQUIRE_QT();
    auto view = showVideoView(200, 120);
    auto queue = std::make_shared<ManualExecutor>();
    auto recorder = std::make_shared<RecordingVideoSurface>(view->surface());
    auto renderer = VideoRenderer::make(recorder, queue);
    renderer->enqueue(
        {chartFrameNV12(256, 144, ColorRange::full, ColorMatrix::bt709), 1, SessionGeneration{1}}, nullptr);
    queue->runPending();
    const auto reference = renderReference(*recorder->lastRequest());
    EXPECT_LE(compareImages(toRgba8(view->grabFramebuffer()), reference).maximum, 2);
    const int composed = view->composedCount();
    view->update();
    EXPECT_LE(compareImages(toRgba8(view->grabFramebuffer()), reference).maximum, 2);

    view->resize(300, 180);
    ASSERT_TRUE(processEventsUntil([&] {
        return view->surface()->geometry().drawableSize == Size{300, 180};
    }));
    const QImage stretched = view->grabFramebuffer();
    saveArtifact(stretched, "window-stretched-after-resize");
    Rgba8Image expected{300, 180, std::vector<uint8_t>(300 * 180 * 4)};
    for (int y = 0; y < 180; ++y) {
        // Rows count from the bottom in the drawable, from the top in the images.
        const int sourceRow = 119 - (2 * (179 - y) + 1) * 120 / 360;
        for (int x = 0; x < 300; ++x) {
            const int sourceColumn = (2 * x + 1) * 200 / 600;
            std::copy_n(reference.pixel(sourceColumn, sourceRow), 4,
                        &expected.rgba[(static_cast<size_t>(y) * 300 + x) * 4]);
        }
    }
    const auto difference = compareImages(toRgba8(stretched), expected);
    EXPECT_LE(difference.maximum, 2) << "worst pixel at " << difference.x << "," << difference.y;
    EXPECT_EQ(view->composedCount(), composed) << "no new work was composed";
}

TEST(GLVideoSurfaceTest, GeometryReachesTheRendererAndAClosedViewRefusesFrames) {
    KAVRO_REQUIRE_QT();
    auto view = showVideoView(200, 120);
    auto renderer = VideoRenderer::make(view->surface(), std::make_shared<ManualExecutor>());
    auto surface = view->surface();
    EXPECT_EQ(surface->geometry().logicalSize, (Size{200, 120}));
    view->resize(300, 150);
    ASSERT_TRUE(processEventsUntil([&] {
        auto drawable = surface->nextDrawable();
        return drawable && drawable->width == 300;
    }));
    EXPECT_EQ(surface->geometry().drawableSize, (Size{300, 150}));
    view.reset();
    EXPECT_FALSE(surface->nextDrawable());
    EXPECT_FALSE(surface->present({}));
}

}  // namespace kavro::test
