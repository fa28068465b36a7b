#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/RenderTestFrames.h"
#include "video_receive/drawing/RasterFilterChain.h"
#include "video_receive/drawing/VideoFilterMath.h"

namespace kavro::test {

using platform::VideoFilterStep;
using raster_detail::RasterFilterChain;
using raster_detail::RasterPlacement;
using raster_detail::RasterWorkspace;
using raster_detail::RowCode;
using Kind = VideoFilterStep::Kind;

namespace {

// Every row code this processor runs, scalar first.
std::vector<std::pair<std::string, RowCode>> rowCodes() {
    std::vector<std::pair<std::string, RowCode>> codes{{"scalar", {}}};
    if (!__builtin_cpu_supports("avx2")) return codes;
    codes.push_back({"256-bit", {true, false, &raster_detail::separateFilters}});
    if (!__builtin_cpu_supports("avx512f") || !__builtin_cpu_supports("avx512bw")) return codes;
    codes.push_back({"512-bit", {true, true, &raster_detail::separateFilters}});
    if (__builtin_cpu_supports("avx512vnni"))
        codes.push_back({"512-bit dot product", {true, true, &raster_detail::fusedFilters}});
    return codes;
}

// One chain over a frame's whole picture, with a fresh workspace and three threads.
struct ChainFixture {
    ChainFixture(const PixelBufferRef& picture, const RowCode& code)
        : frame(picture),
          source(*frame, yCbCrConversion(frame->colorRange, frame->colorMatrix), 0, 0, frame->width(),
                 workspace.sourceCurveFor(true, raster_detail::ChannelSteps({}, 0, 0))) {
        workspace.code = code;
        chain.emplace(workspace, workers, source, frame->width(), frame->height());
    }

    // The picture drawn shifted up and left by a few pixels into a target that
    // leaves a few of its last columns and rows out: the shown part starts
    // inside the picture on every side.
    std::vector<uint8_t> encodeCropped(const std::vector<VideoFilterStep>& steps) {
        platform::VideoDrawRequest request;
        request.pixelBuffer = frame;
        request.visibleSourceRect = {0, 0, static_cast<double>(frame->width()),
                                     static_cast<double>(frame->height())};
        request.steps = steps;
        const int width = chain->picture().width;
        const int height = chain->picture().height;
        request.drawableWidth = width - 5;
        request.drawableHeight = height - 4;
        request.destinationRect = {-3, -1, static_cast<double>(width), static_cast<double>(height)};
        const RasterPlacement placement = RasterPlacement::of(request);
        const size_t stride = static_cast<size_t>(request.drawableWidth) * 4;
        std::vector<uint8_t> target(stride * request.drawableHeight, 0x5A);
        chain->encodeShown(placement, target.data(), stride, true);
        return target;
    }

    PixelBufferRef frame;
    RasterWorkspace workspace;
    RowBandWorkers workers{3};
    raster_detail::SourceRows source;
    std::optional<RasterFilterChain> chain;
};

std::vector<int16_t> samplesOf(const raster_detail::Image16& image) {
    std::vector<int16_t> samples;
    for (int plane = 0; plane < image.planes; ++plane) {
        for (int y = 0; y < image.height; ++y)
            samples.insert(samples.end(), image.row(plane, y), image.row(plane, y) + image.width);
    }
    return samples;
}

}  // namespace

// The chain's fused forms give exactly the picture of their plain forms, on
// every row code: a reduction that starts the chain is filtered down while the
// source is read (in a ring of rows, two output rows at a time with 512-bit
// columns), where converting the whole source and resampling it is the plain
// form; the shown part of an odd-sized picture spans bands that end on odd rows.
TEST(RasterFilterChainTest, ReducingWhileReadingGivesTheWholeSourceResampled) {
    const struct {
        const char* name;
        PixelBufferRef frame;
        VideoFilterStep step;
    } cases[] = {
        {"lanczos nv12", chartFrameNV12(203, 131, ColorRange::video, ColorMatrix::bt601),
         VideoFilterStep::resample(Kind::lanczos, 97, 61)},
        {"area bgra", chartFrame(150, 93), VideoFilterStep::resample(Kind::area4, 71, 45)},
        {"bicubic three to two", chartFrameNV12(192, 108, ColorRange::full, ColorMatrix::bt709),
         VideoFilterStep::bicubic(128, 72, 1.0 / 3, 1.0 / 3)},
    };
    for (const auto& [codeName, code] : rowCodes()) {
        SCOPED_TRACE(codeName);
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            ChainFixture fused(c.frame, code);
            fused.chain->reduceWhileReading(c.step, false);
            ChainFixture plain(c.frame, code);
            plain.chain->convertSource();
            plain.chain->resample(c.step);
            EXPECT_EQ(samplesOf(fused.chain->picture()), samplesOf(plain.chain->picture()));

            // With a luma sharpening right after, the reduction makes its luma and blur across on the way.
            const std::vector<VideoFilterStep> steps{c.step,
                                                     VideoFilterStep::point(Kind::sharpenLuminance, 0.9)};
            ChainFixture fusedSharp(c.frame, code);
            fusedSharp.chain->reduceWhileReading(c.step, true);
            fusedSharp.chain->sharpenLuminance(0.9, true);
            ChainFixture plainSharp(c.frame, code);
            plainSharp.chain->convertSource();
            plainSharp.chain->resample(c.step);
            plainSharp.chain->sharpenLuminance(0.9, true);
            EXPECT_EQ(fusedSharp.encodeCropped(steps), plainSharp.encodeCropped(steps)) << "luma sharpening";
        }
    }
}

// A sharpening step that ends the chain leaves its detail, and the vertical
// pass of its blur, to the encode of the shown part; in the middle of a chain
// it sharpens the picture itself. Both give the same bytes.
TEST(RasterFilterChainTest, SharpeningThatEndsTheChainGivesThePictureOfOneInTheMiddle) {
    const PixelBufferRef frame = chartFrameNV12(146, 90, ColorRange::full, ColorMatrix::bt709);
    const VideoFilterStep enlarge = VideoFilterStep::resample(Kind::lanczos, 163, 101);
    const VideoFilterStep sharpenings[] = {VideoFilterStep::point(Kind::unsharpMask, 1.2, 0.8),
                                           VideoFilterStep::point(Kind::sharpenLuminance, 0.9)};
    for (const auto& [codeName, code] : rowCodes()) {
        SCOPED_TRACE(codeName);
        for (const auto& sharpening : sharpenings) {
            SCOPED_TRACE(sharpening.description());
            const std::vector<VideoFilterStep> steps{enlarge, sharpening};
            std::vector<uint8_t> pictures[2];
            for (const bool endsChain : {true, false}) {
                ChainFixture run(frame, code);
                run.chain->convertSource();
                run.chain->resample(enlarge);
                if (sharpening.kind == Kind::unsharpMask)
                    run.chain->unsharpMask(sharpening.a, sharpening.b, endsChain);
                else
                    run.chain->sharpenLuminance(sharpening.a, endsChain);
                pictures[endsChain] = run.encodeCropped(steps);
            }
            EXPECT_EQ(pictures[true], pictures[false]);
        }
    }
}

}  // namespace kavro::test
