#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "model/VideoRenderMode.h"
#include "support/RenderTestFrames.h"
#include "video_receive/drawing/RasterVideoPipeline.h"
#include "video_receive/drawing/VideoReferenceRenderer.h"

namespace kavro::test {

using platform::VideoDrawRequest;

namespace {

// The pipeline's picture, as RGBA with row 0 at the top like the reference's.
Rgba8Image drawRaster(RasterVideoPipeline& pipeline, const VideoDrawRequest& request) {
    const size_t stride = static_cast<size_t>(request.drawableWidth) * 4 + 12;  // a pitch wider than the row
    std::vector<uint8_t> target(stride * request.drawableHeight, 0x5A);
    pipeline.draw(request, target.data(), stride);
    Rgba8Image image;
    image.width = request.drawableWidth;
    image.height = request.drawableHeight;
    image.rgba.resize(static_cast<size_t>(image.width) * image.height * 4);
    for (int y = 0; y < image.height; ++y) {
        for (int x = 0; x < image.width; ++x) {
            const uint8_t* p = &target[y * stride + x * 4];
            uint8_t* o = &image.rgba[(static_cast<size_t>(y) * image.width + x) * 4];
            o[0] = p[2];
            o[1] = p[1];
            o[2] = p[0];
            o[3] = p[3];
        }
    }
    return image;
}

struct Difference {
    int maximum = 0;
    int x = 0;
    int y = 0;
};

Difference compare(const Rgba8Image& a, const Rgba8Image& b) {
    Difference worst;
    for (int y = 0; y < a.height; ++y) {
        for (int x = 0; x < a.width; ++x) {
            for (int c = 0; c < 4; ++c) {
                const int d = std::abs(a.pixel(x, y)[c] - b.pixel(x, y)[c]);
                if (d > worst.maximum) worst = {d, x, y};
            }
        }
    }
    return worst;
}

struct Geometry {
    const char* name;
    int drawableWidth;
    int drawableHeight;
    std::function<PixelBufferRef()> frame;
};

// A reduction by about 3.2 (halving steps and the integer box run) from a
// video-range BT.601 NV12 frame, a mild full-range BT.709 reduction with an odd
// size (the default window of a large desktop), a reduction by exactly 3:2 (a
// 1920×1080 stream in a 1280×720 window: its filter phases repeat every few
// outputs), a non-uniform enlargement of a BGRA frame (four-tile pictures are
// BGRA), a reduction of one whose rows are not whole vectors, and a BGRA frame at 1:1.
const Geometry geometries[] = {
    {"reduce-nv12", 64, 40, [] { return chartFrameNV12(203, 131, ColorRange::video, ColorMatrix::bt601); }},
    {"mild-nv12", 97, 61, [] { return chartFrameNV12(146, 90, ColorRange::full, ColorMatrix::bt709); }},
    {"three-to-two-nv12", 128, 72,
     [] { return chartFrameNV12(192, 108, ColorRange::full, ColorMatrix::bt709); }},
    {"enlarge-bgra", 100, 70, [] { return chartFrame(48, 30); }},
    {"reduce-bgra", 37, 21, [] { return chartFrame(50, 31); }},
    {"one-to-one-bgra", 48, 30, [] { return chartFrame(48, 30); }},
};

class RasterVideoModeTest : public testing::TestWithParam<VideoRenderMode> {};

}  // namespace

TEST_P(RasterVideoModeTest, PictureMatchesTheReferenceWithAndWithoutVectorRows) {
    RasterVideoPipeline pipeline(3);
    for (const auto& geometry : geometries) {
        SCOPED_TRACE(geometry.name);
        const auto request =
            drawRequestFor(GetParam(), geometry.frame(), geometry.drawableWidth, geometry.drawableHeight);
        const Rgba8Image reference = renderReference(request);
        pipeline.setVectorRowsEnabled(true);
        const Rgba8Image vector = drawRaster(pipeline, request);
        const Difference difference = compare(vector, reference);
        EXPECT_LE(difference.maximum, 2)
            << "worst pixel at " << difference.x << "," << difference.y << " (from the top)";
        pipeline.setVectorRowsEnabled(false);
        EXPECT_EQ(drawRaster(pipeline, request).rgba, vector.rgba) << "scalar rows differ";
    }
}

// Processors without 512-bit registers run the 256-bit row code, and those without the 512-bit dot
// product the separate multiply-adds: each must give the scalar picture too.
TEST_P(RasterVideoModeTest, NarrowerVectorRowsGiveTheScalarPicture) {
    RasterVideoPipeline pipeline(3);
    for (const auto width :
         {RasterVideoPipeline::VectorWidth::bits256, RasterVideoPipeline::VectorWidth::bits512}) {
        SCOPED_TRACE(width == RasterVideoPipeline::VectorWidth::bits256 ? "256-bit"
                                                                        : "512-bit without dot product");
        for (const auto& geometry : geometries) {
            SCOPED_TRACE(geometry.name);
            const auto request =
                drawRequestFor(GetParam(), geometry.frame(), geometry.drawableWidth, geometry.drawableHeight);
            pipeline.setVectorWidth(width);
            const Rgba8Image vector = drawRaster(pipeline, request);
            pipeline.setVectorWidth(RasterVideoPipeline::VectorWidth::none);
            EXPECT_EQ(drawRaster(pipeline, request).rgba, vector.rgba) << "scalar rows differ";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(AllModes, RasterVideoModeTest, testing::ValuesIn(allVideoRenderModes()),
                         [](const testing::TestParamInfo<VideoRenderMode>& info) {
                             std::string name(rawValue(info.param));
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

// Where the picture lands: centred with black bars, cropped at odd offsets
// (chroma read from the right neighbours), cropped to the aspect, and a
// source a tenth of the drawable.
TEST(RasterVideoPipelineTest, PlacementBarsAndCropsMatchTheReference) {
    struct Case {
        VideoRenderMode mode;
        int sourceWidth;
        int sourceHeight;
        int drawableWidth;
        int drawableHeight;
        ColorRange range = ColorRange::full;
        ColorMatrix matrix = ColorMatrix::bt709;
        bool bgra = false;
    };
    const Case cases[] = {
        {VideoRenderMode::originalSize, 64, 36, 101, 57},
        {VideoRenderMode::originalSize, 64, 36, 64, 36},
        {VideoRenderMode::stretchFill, 90, 50, 90, 50, ColorRange::video, ColorMatrix::bt601},
        {VideoRenderMode::originalSize, 90, 50, 90, 50, ColorRange::video, ColorMatrix::bt709},
        {VideoRenderMode::originalSize, 90, 50, 90, 50, ColorRange::full, ColorMatrix::bt601},
        {VideoRenderMode::originalSize, 96, 63, 71, 40},
        {VideoRenderMode::aspectCropFill, 96, 54, 60, 60},
        {VideoRenderMode::stretchFill, 12, 8, 120, 80},
        {VideoRenderMode::originalSize, 64, 36, 101, 57, ColorRange::full, ColorMatrix::bt709, true},
        {VideoRenderMode::originalSize, 96, 63, 71, 40, ColorRange::full, ColorMatrix::bt709, true},
    };
    RasterVideoPipeline pipeline(2);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(rawValue(c.mode)) + " " + std::to_string(c.drawableWidth) + "x" +
                     std::to_string(c.drawableHeight));
        const auto request =
            drawRequestFor(c.mode,
                           c.bgra ? chartFrame(c.sourceWidth, c.sourceHeight)
                                  : chartFrameNV12(c.sourceWidth, c.sourceHeight, c.range, c.matrix),
                           c.drawableWidth, c.drawableHeight);
        const Difference difference = compare(drawRaster(pipeline, request), renderReference(request));
        EXPECT_LE(difference.maximum, 2) << "worst pixel at " << difference.x << "," << difference.y;
    }
}

// Each draw caches the taps of its geometry; the cache is trimmed as it grows,
// which must never take taps a draw still holds (the sanitizer sees such a read).
TEST(RasterVideoPipelineTest, ManyWindowSizesKeepMatchingTheReference) {
    RasterVideoPipeline pipeline(2);
    const auto frame = chartFrameNV12(40, 26, ColorRange::full, ColorMatrix::bt709);
    for (int i = 0; i < 48; ++i) {
        SCOPED_TRACE(i);
        const auto request = drawRequestFor(VideoRenderMode::stretchLanczosClean, frame, 48 + i, 30 + i);
        EXPECT_LE(compare(drawRaster(pipeline, request), renderReference(request)).maximum, 2);
    }
}

TEST(RasterVideoPipelineTest, NoPictureOrNoVisiblePartDrawsBlack) {
    RasterVideoPipeline pipeline(1);
    VideoDrawRequest request;
    request.drawableWidth = 8;
    request.drawableHeight = 4;
    const Rgba8Image empty = drawRaster(pipeline, request);
    for (size_t i = 0; i < empty.rgba.size(); i += 4) {
        EXPECT_EQ(empty.rgba[i] + empty.rgba[i + 1] + empty.rgba[i + 2], 0);
        EXPECT_EQ(empty.rgba[i + 3], 255);
    }
    // A destination wholly outside the drawable leaves it black too.
    request = drawRequestFor(VideoRenderMode::originalSize, chartFrame(8, 4), 8, 4);
    request.destinationRect.x = 40;
    EXPECT_EQ(drawRaster(pipeline, request).rgba, empty.rgba);
}

}  // namespace kavro::test
