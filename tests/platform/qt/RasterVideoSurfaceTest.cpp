#include <gtest/gtest.h>

#include <QOpenGLWidget>
#include <QScreen>
#include <atomic>
#include <cstdlib>

#include "QtTestSupport.h"
#include "platform/linux/qt/RasterVideoSurfaceView.h"
#include "platform/linux/qt/VideoViewChoice.h"
#include "support/RecordingVideoSurface.h"
#include "video_receive/VideoRenderer.h"

namespace kavro::test {

using platform::VideoViewKind;

TEST(VideoViewChoiceTest, SoftwareRenderersAndMissingContextsGetTheRasterView) {
    struct Case {
        std::optional<std::string> renderer;
        const char* override;
        VideoViewKind expected;
    };
    const Case cases[] = {
        {"llvmpipe (LLVM 15.0.6, 256 bits)", nullptr, VideoViewKind::raster},
        {"softpipe", nullptr, VideoViewKind::raster},
        {"Software Rasterizer (swrast)", nullptr, VideoViewKind::raster},
        {std::nullopt, nullptr, VideoViewKind::raster},
        {"AMD Radeon RX 6600 (radeonsi, navi23, LLVM 15.0.6)", nullptr, VideoViewKind::gl},
        {"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", "", VideoViewKind::gl},
        // The override wins both ways; anything else is no override.
        {"llvmpipe (LLVM 15.0.6, 256 bits)", "gl", VideoViewKind::gl},
        {std::nullopt, "gl", VideoViewKind::gl},
        {"NVIDIA GeForce RTX 3060/PCIe/SSE2", "raster", VideoViewKind::raster},
        {"NVIDIA GeForce RTX 3060/PCIe/SSE2", "RASTER", VideoViewKind::gl},
        {"llvmpipe", "Gl", VideoViewKind::raster},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.renderer.value_or("(no context)") + " / " + (c.override ? c.override : "(unset)"));
        EXPECT_EQ(platform::chooseVideoViewKind(c.renderer, c.override), c.expected);
    }
}

TEST(VideoViewChoiceTest, ThisXvfbRendersInSoftwareAndTheEnvironmentOverrides) {
    KAVRO_REQUIRE_QT();
    unsetenv("KAVRO_VIDEO_VIEW");
    const auto renderer = platform::glRendererName();
    ASSERT_TRUE(renderer.has_value());
    EXPECT_TRUE(platform::isSoftwareGLRenderer(*renderer)) << *renderer;
    auto choice = platform::videoViewChoice();
    EXPECT_EQ(choice.kind, VideoViewKind::raster);
    EXPECT_FALSE(choice.overridden);
    EXPECT_EQ(choice.glRenderer, renderer);

    setenv("KAVRO_VIDEO_VIEW", "gl", 1);
    choice = platform::videoViewChoice();
    EXPECT_EQ(choice.kind, VideoViewKind::gl);
    EXPECT_TRUE(choice.overridden);
    setenv("KAVRO_VIDEO_VIEW", "raster", 1);
    EXPECT_EQ(platform::videoViewChoice().kind, VideoViewKind::raster);
    unsetenv("KAVRO_VIDEO_VIEW");
}

TEST(RasterVideoSurfaceTest, DecodedFrameShownInAWindowMatchesTheReference) {
    KAVRO_REQUIRE_QT();
    platform::RasterVideoSurfaceView view;
    view.setWindowTitle("Kavro raster video surface test");
    view.resize(320, 200);
    view.show();
    ASSERT_TRUE(processEventsUntil([&] {
        auto drawable = view.surface()->nextDrawable();
        return drawable && drawable->width == 320 && drawable->height == 200;
    }));
    EXPECT_EQ(view.surface()->availableKernels(), platform::VideoKernelSet::all());
    auto recorder = std::make_shared<RecordingVideoSurface>(view.surface());
    auto renderer = VideoRenderer::make(recorder);  // its own serial queue, as in the application
    const auto buffer = chartFrameNV12(256, 144, ColorRange::full, ColorMatrix::bt709);

    for (auto mode : {VideoRenderMode::originalSize, VideoRenderMode::stretchFill}) {
        SCOPED_TRACE(rawValue(mode));
        renderer->setRenderMode(mode);
        std::atomic<bool> presented{false};
        renderer->enqueue({buffer, 7, SessionGeneration{3}},
                          [&](uint32_t frameID, SessionGeneration generation) {
                              EXPECT_EQ(frameID, 7u);
                              EXPECT_EQ(generation, SessionGeneration{3});
                              presented = true;
                          });
        ASSERT_TRUE(processEventsUntil([&] { return presented.load(); }));
        const auto reference = renderReference(*recorder->lastRequest());
        // What the X server shows in the window.
        QImage shown;
        ImageDifference difference{256, 0, 0};
        processEventsUntil(
            [&] {
                shown = view.screen()->grabWindow(view.winId()).toImage();
                difference = compareImages(toRgba8(shown), reference);
                return difference.maximum <= 2;
            },
            10);
        saveArtifact(shown, std::string("raster-window-") + std::string(rawValue(mode)));
        EXPECT_LE(difference.maximum, 2) << "worst pixel at " << difference.x << "," << difference.y;
    }

    renderer->clear();
    QImage shown;
    EXPECT_TRUE(processEventsUntil([&] {
        shown = view.screen()->grabWindow(view.winId()).toImage().convertToFormat(QImage::Format_RGB32);
        for (int y = 0; y < shown.height(); ++y) {
            for (int x = 0; x < shown.width(); ++x) {
                if ((shown.pixel(x, y) & 0xFFFFFF) != 0) return false;
            }
        }
        return true;
    }));
    EXPECT_EQ(renderer->viewport(), VideoViewportSnapshot::reset(VideoRenderMode::stretchFill));
    renderer->stop();
}

TEST(RasterVideoSurfaceTest, GeometryReachesTheRendererAndAClosedViewRefusesFrames) {
    KAVRO_REQUIRE_QT();
    auto view = std::make_unique<platform::RasterVideoSurfaceView>();
    view->resize(200, 120);
    view->show();
    auto surface = view->surface();
    ASSERT_TRUE(processEventsUntil([&] { return surface->geometry().logicalSize == Size{200, 120}; }));
    view->resize(300, 150);
    ASSERT_TRUE(processEventsUntil([&] {
        auto drawable = surface->nextDrawable();
        return drawable && drawable->width == 300 && drawable->height == 150;
    }));
    EXPECT_EQ(surface->geometry().drawableSize, (Size{300, 150}));
    view.reset();
    EXPECT_FALSE(surface->nextDrawable());
    platform::VideoDrawRequest request;
    request.drawableWidth = 300;
    request.drawableHeight = 150;
    EXPECT_FALSE(surface->present(request));
}

}  // namespace kavro::test
