#include <gtest/gtest.h>

#include "video_receive/VideoViewportGeometry.h"

namespace kavro::test {

namespace {

VideoViewportMapping mappingFor(VideoRenderMode mode, Size source, Size drawable, Size view, Size desktop) {
    auto plan = makeScalePlan(mode, source, drawable, view, drawable.width / view.width);
    EXPECT_TRUE(plan.has_value());
    VideoViewportMapping mapping;
    mapping.viewBounds = {0, 0, view.width, view.height};
    mapping.streamSize = source;
    mapping.desktopSize = desktop;
    if (plan) mapping.viewport = viewportOf(*plan, source, drawable);
    return mapping;
}

}  // namespace

TEST(VideoScalePlanTest, PlacementRulesOfTheThreeKinds) {
    struct Case {
        VideoRenderMode mode;
        Size source;
        Size drawable;
        Rect visible;
        Rect destination;
        double scaleX;
        double scaleY;
    };
    const Case cases[] = {
        // Pixel for pixel: the top-left part of the picture, centred.
        {VideoRenderMode::originalSize,
         {1920, 1080},
         {1600, 900},
         {0, 180, 1600, 900},
         {0, 0, 1600, 900},
         1,
         1},
        {VideoRenderMode::originalSize,
         {1920, 1080},
         {2000, 1200},
         {0, 0, 1920, 1080},
         {40, 60, 1920, 1080},
         1,
         1},
        {VideoRenderMode::originalSize,
         {1920, 1080},
         {1921.7, 900.5},
         {0, 180, 1920, 900},
         {0, 0, 1920, 900},
         1,
         1},
        // Aspect crop: centred crop of the wider side.
        {VideoRenderMode::aspectCropFill,
         {1920, 1080},
         {1600, 1200},
         {240, 0, 1440, 1080},
         {0, 0, 1600, 1200},
         1600.0 / 1440,
         1200.0 / 1080},
        {VideoRenderMode::aspectCropFill,
         {1080, 1920},
         {1600, 900},
         {0, 656, 1080, 607},
         {0, 0, 1600, 900},
         1600.0 / 1080,
         900.0 / 607},
        {VideoRenderMode::aspectCropFill,
         {1920, 1080},
         {1280, 720},
         {0, 0, 1920, 1080},
         {0, 0, 1280, 720},
         1280.0 / 1920,
         720.0 / 1080},
        // Stretch: whole picture over the whole (floored) drawable.
        {VideoRenderMode::stretchFill,
         {1920, 1080},
         {1600, 1200},
         {0, 0, 1920, 1080},
         {0, 0, 1600, 1200},
         1600.0 / 1920,
         1200.0 / 1080},
        {VideoRenderMode::stretchNearest,
         {1920, 1080},
         {1600.9, 900.2},
         {0, 0, 1920, 1080},
         {0, 0, 1600, 900},
         1600.0 / 1920,
         900.0 / 1080},
        {VideoRenderMode::stretchSmooth,
         {1920, 1080},
         {0.5, 0.5},
         {0, 0, 1920, 1080},
         {0, 0, 1, 1},
         1.0 / 1920,
         1.0 / 1080},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(rawValue(c.mode)) + " " + std::to_string(c.drawable.width));
        auto plan = makeScalePlan(c.mode, c.source, c.drawable, {800, 450}, 2.0);
        ASSERT_TRUE(plan);
        EXPECT_EQ(plan->visibleSourceRect, c.visible);
        EXPECT_EQ(plan->destinationRect, c.destination);
        EXPECT_DOUBLE_EQ(plan->scaleX, c.scaleX);
        EXPECT_DOUBLE_EQ(plan->scaleY, c.scaleY);
        EXPECT_EQ(plan->logicalSurfaceSize, (Size{800, 450}));
        EXPECT_EQ(plan->backingScaleFactor, 2.0);
        auto snapshot = viewportOf(*plan, c.source, c.drawable);
        EXPECT_TRUE(snapshot.isValid());
        EXPECT_EQ(snapshot.mode, c.mode);
        EXPECT_EQ(snapshot.drawableSize, c.drawable);
    }
}

TEST(VideoScalePlanTest, NoPlanForSizesThatAreNotPositive) {
    for (auto mode :
         {VideoRenderMode::originalSize, VideoRenderMode::aspectCropFill, VideoRenderMode::stretchFill}) {
        for (auto [source, drawable] :
             std::initializer_list<std::pair<Size, Size>>{{{0, 1080}, {1600, 900}},
                                                          {{1920, 0}, {1600, 900}},
                                                          {{1920, 1080}, {0, 900}},
                                                          {{1920, 1080}, {1600, -1}},
                                                          {{-5, 1080}, {1600, 900}}}) {
            EXPECT_FALSE(makeScalePlan(mode, source, drawable, {}, 1.0)) << rawValue(mode);
        }
    }
    EXPECT_FALSE(aspectCropPlan({1920, 1080}, {0, 0}));
}

TEST(VideoViewportMappingTest, StretchMapsViewPointsOntoTheDesktopGrid) {
    auto mapping =
        mappingFor(VideoRenderMode::stretchFill, {1920, 1080}, {1600, 900}, {800, 450}, {2560, 1440});
    struct Case {
        Point view;
        std::optional<Point> remote;
    };
    const Case cases[] = {
        {{400, 225}, Point{1280, 719}},  {{0, 449.75}, Point{0, 0}},
        {{799.9, 0}, Point{2559, 1439}}, {{0, 450}, std::nullopt},  // top edge: outside (half-open)
        {{800, 10}, std::nullopt},       {{-0.01, 10}, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(mapping.remotePoint(c.view), c.remote) << c.view.x << "," << c.view.y;
    }
}

TEST(VideoViewportMappingTest, BesideThePictureOnlyTheClampedMappingAnswers) {
    auto mapping =
        mappingFor(VideoRenderMode::originalSize, {1920, 1080}, {2000, 1200}, {1000, 600}, {1920, 1080});
    EXPECT_EQ(mapping.viewport->destinationRect, (Rect{40, 60, 1920, 1080}));
    EXPECT_EQ(mapping.remotePoint({5, 300}), std::nullopt);
    EXPECT_EQ(mapping.clampedRemotePoint({5, 300}), (Point{0, 539}));
    // Beyond the top-right corner: clamped into the picture's last column and first row.
    EXPECT_EQ(mapping.clampedRemotePoint({999, 599}), (Point{1919, 0}));
    EXPECT_EQ(mapping.clampedRemotePoint({1000, 300}), std::nullopt);  // outside the view
    EXPECT_EQ(mapping.remotePoint({500, 300}), (Point{960, 539}));
}

TEST(VideoViewportMappingTest, EachDrawablePixelMapsToThePixelItShows) {
    // Pixel for pixel at 1, 1.5 and 2 drawable pixels per point: the centre of every drawable pixel
    // of the picture lands on the source pixel drawn there, in both halves of the picture.
    for (const double scale : {1.0, 1.5, 2.0}) {
        const Size drawable{1000, 600};
        const Size view{drawable.width / scale, drawable.height / scale};
        auto mapping = mappingFor(VideoRenderMode::originalSize, {640, 360}, drawable, view, {640, 360});
        const Rect destination = mapping.viewport->destinationRect;  // (180, 120, 640, 360)
        for (const int column : {0, 1, 319, 320, 321, 638, 639}) {
            for (const int row : {0, 1, 179, 180, 359}) {
                // Drawable pixels count from the bottom, desktop rows from the top.
                const Point centre{(destination.minX() + column + 0.5) / scale,
                                   (destination.maxY() - row - 0.5) / scale};
                EXPECT_EQ(mapping.remotePoint(centre), (Point{double(column), double(row)}))
                    << "scale " << scale << " pixel " << column << "," << row;
            }
        }
    }
    // Stretched to twice the size, each source pixel covers two drawable pixels.
    auto stretched = mappingFor(VideoRenderMode::stretchFill, {320, 180}, {640, 360}, {640, 360}, {320, 180});
    for (const int column : {0, 1, 2, 3, 637, 638, 639}) {
        EXPECT_EQ(stretched.remotePoint({column + 0.5, 359.5}), (Point{double(column / 2), 0})) << column;
    }
}

TEST(VideoViewportMappingTest, WithoutAValidViewportTheWholeViewStandsForTheDesktop) {
    VideoViewportMapping mapping;
    mapping.viewBounds = {0, 0, 800, 450};
    mapping.streamSize = {1920, 1080};
    mapping.desktopSize = {2560, 1440};
    for (auto viewport : {std::optional<VideoViewportSnapshot>{},
                          std::optional{VideoViewportSnapshot::reset(VideoRenderMode::stretchFill)}}) {
        mapping.viewport = viewport;
        EXPECT_EQ(mapping.remotePoint({400, 225}), (Point{1279, 719}));
        EXPECT_EQ(mapping.remotePoint({0, 0}), (Point{0, 1439}));
        EXPECT_EQ(mapping.remotePoint({800, 0}), std::nullopt);
        EXPECT_EQ(mapping.clampedRemotePoint({799.99, 449.99}), (Point{2558, 0}));
    }
}

TEST(VideoViewportMappingTest, DegenerateInputsGiveNoneOrTheOnlyPixel) {
    auto mapping = mappingFor(VideoRenderMode::stretchFill, {1920, 1080}, {1600, 900}, {800, 450}, {1, 1});
    for (Point p : {Point{0, 0}, Point{400, 225}, Point{799, 449}}) {
        EXPECT_EQ(mapping.remotePoint(p), (Point{0, 0}));
        EXPECT_EQ(mapping.clampedRemotePoint(p), (Point{0, 0}));
    }
    auto noStream = mapping;
    noStream.streamSize = {0, 0};
    EXPECT_EQ(noStream.remotePoint({400, 225}), std::nullopt);
    EXPECT_EQ(noStream.clampedRemotePoint({400, 225}), std::nullopt);
    auto noView = mapping;
    noView.viewBounds = {0, 0, 0, 450};
    EXPECT_EQ(noView.remotePoint({0, 0}), std::nullopt);
}

TEST(VideoViewportMappingTest, ScaledStreamMapsThroughTheRelativePosition) {
    // A 1280 × 720 stream of a 2560 × 1440 desktop, aspect-cropped into a square drawable.
    auto mapping =
        mappingFor(VideoRenderMode::aspectCropFill, {1280, 720}, {1000, 1000}, {500, 500}, {2560, 1440});
    EXPECT_EQ(mapping.viewport->visibleSourceRect, (Rect{280, 0, 720, 720}));
    // The view's left edge is source column 280 of 1279: 2559 × 280 / 1279 = 560.2.
    EXPECT_EQ(mapping.remotePoint({0, 250}), (Point{560, 719}));
}

}  // namespace kavro::test
