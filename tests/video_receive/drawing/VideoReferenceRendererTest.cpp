#include <gtest/gtest.h>

#include <cmath>

#include "support/RenderTestFrames.h"
#include "video_receive/VideoRenderModeFilters.h"
#include "video_receive/drawing/VideoFilterMath.h"
#include "video_receive/drawing/VideoReferenceRenderer.h"

namespace kavro::test {

using platform::VideoFilterStep;
using Kind = platform::VideoFilterStep::Kind;

namespace {

double maxDifference(const ReferenceImage& a, const ReferenceImage& b) {
    EXPECT_EQ(a.width, b.width);
    EXPECT_EQ(a.height, b.height);
    double worst = 0;
    for (size_t i = 0; i < std::min(a.rgb.size(), b.rgb.size()); ++i) {
        worst = std::max(worst, std::fabs(static_cast<double>(a.rgb[i]) - b.rgb[i]));
    }
    return worst;
}

int maxDifference(const Rgba8Image& a, const Rgba8Image& b) {
    int worst = 0;
    for (size_t i = 0; i < a.rgba.size(); ++i) worst = std::max(worst, std::abs(a.rgba[i] - b.rgba[i]));
    return worst;
}

std::pair<float, float> valueRange(const ReferenceImage& image, int channel = 0) {
    float low = 1e9f, high = -1e9f;
    for (size_t i = channel; i < image.rgb.size(); i += 3) {
        low = std::min(low, image.rgb[i]);
        high = std::max(high, image.rgb[i]);
    }
    return {low, high};
}

std::vector<VideoFilterStep> allResamples(int width, int height) {
    return {VideoFilterStep::resample(Kind::lanczos, width, height),
            VideoFilterStep::bicubic(width, height, 0, 0.5),
            VideoFilterStep::bicubic(width, height, 1.0 / 3, 1.0 / 3),
            VideoFilterStep::bicubic(width, height, 0, 0),
            VideoFilterStep::bicubic(width, height, 1, 0),
            VideoFilterStep::resample(Kind::nearestNeighbor, width, height),
            VideoFilterStep::resample(Kind::area2, width, height),
            VideoFilterStep::resample(Kind::area4, width, height),
            VideoFilterStep::resample(Kind::pixelCenterLinear, width, height),
            VideoFilterStep::resample(Kind::affineSmooth, width, height)};
}

Rgba8Image renderMode(VideoRenderMode mode, const PixelBufferRef& buffer, Size drawable) {
    return renderReference(
        drawRequestFor(mode, buffer, static_cast<int>(drawable.width), static_cast<int>(drawable.height)));
}

}  // namespace

TEST(VideoReferenceKernelTest, InterpolatingKernelsAreTheIdentityAtScaleOne) {
    const auto image = randomReferenceImage(23, 17, 1);
    for (const auto& step : allResamples(23, 17)) {
        const bool interpolating = !(step.kind == Kind::area2 || step.kind == Kind::area4 ||
                                     (step.kind == Kind::bicubic && step.a != 0));
        if (!interpolating) continue;
        EXPECT_LT(maxDifference(applyReferenceStep(image, step), image), 1e-6) << step.description();
    }
}

TEST(VideoReferenceKernelTest, ConstantImagesStayConstant) {
    const auto constant = ReferenceImage::filled(37, 29, 0.3f, 0.6f, 0.9f);
    std::vector<VideoFilterStep> steps;
    for (auto [w, h] : {std::pair{11, 9}, std::pair{100, 70}, std::pair{37, 80}, std::pair{5, 29}}) {
        for (const auto& step : allResamples(w, h)) steps.push_back(step);
    }
    steps.push_back(VideoFilterStep::point(Kind::defringe, 0.82));
    steps.push_back(VideoFilterStep::point(Kind::unsharpMask, 0.65, 0.22));
    steps.push_back(VideoFilterStep::point(Kind::unsharpMask, 3.5, 0.55));
    steps.push_back(VideoFilterStep::point(Kind::sharpenLuminance, 0.35));
    for (const auto& step : steps) {
        const auto out = applyReferenceStep(constant, step);
        if (step.isResample()) {
            EXPECT_EQ(out.width, step.width);
            EXPECT_EQ(out.height, step.height);
        }
        EXPECT_LT(maxDifference(out, ReferenceImage::filled(out.width, out.height, 0.3f, 0.6f, 0.9f)), 1e-5)
            << step.description();
    }
}

TEST(VideoReferenceKernelTest, NearestCopiesTheSourcePixelUnderEachOutputCentre) {
    const auto image = randomReferenceImage(30, 20, 2);
    for (auto [w, h] : {std::pair{10, 5}, std::pair{60, 40}, std::pair{13, 7}, std::pair{71, 20}}) {
        const auto out = applyReferenceStep(image, VideoFilterStep::resample(Kind::nearestNeighbor, w, h));
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                const int sx = static_cast<int>(std::floor((x + 0.5) * 30 / w));
                const int sy = static_cast<int>(std::floor((y + 0.5) * 20 / h));
                for (int c = 0; c < 3; ++c)
                    ASSERT_EQ(out.pixel(x, y)[c], image.pixel(sx, sy)[c]) << w << "x" << h;
            }
        }
    }
}

TEST(VideoReferenceKernelTest, AreaKernelsAverageWholeBlocksExactlyAtMatchingRatios) {
    const auto image = randomReferenceImage(32, 24, 3);
    struct Case {
        Kind kind;
        int ratio;
    };
    for (const auto& c :
         {Case{Kind::area2, 2}, Case{Kind::area2, 4}, Case{Kind::area4, 4}, Case{Kind::area4, 8}}) {
        const int w = 32 / c.ratio, h = 24 / c.ratio;
        const auto out = applyReferenceStep(image, VideoFilterStep::resample(c.kind, w, h));
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                for (int ch = 0; ch < 3; ++ch) {
                    double mean = 0;
                    for (int j = 0; j < c.ratio; ++j) {
                        for (int i = 0; i < c.ratio; ++i)
                            mean += image.pixel(x * c.ratio + i, y * c.ratio + j)[ch];
                    }
                    mean /= c.ratio * c.ratio;
                    ASSERT_NEAR(out.pixel(x, y)[ch], mean, 1e-6)
                        << (c.kind == Kind::area2 ? "2x2 " : "4x4 ") << c.ratio;
                }
            }
        }
    }
}

TEST(VideoReferenceKernelTest, StepEdgeRingsWithCatmullRomButNotWithTheBSpline) {
    ReferenceImage edge = ReferenceImage::filled(16, 4, 0.2f, 0.2f, 0.2f);
    for (int y = 0; y < 4; ++y) {
        for (int x = 8; x < 16; ++x) std::fill_n(edge.pixel(x, y), 3, 0.8f);
    }
    for (auto [w, h] : {std::pair{64, 4}, std::pair{10, 4}}) {
        auto [crLow, crHigh] = valueRange(applyReferenceStep(edge, VideoFilterStep::bicubic(w, h, 0, 0.5)));
        EXPECT_GT(crHigh, 0.8f + 0.003f) << w;
        EXPECT_LT(crLow, 0.2f - 0.003f) << w;
        auto [bLow, bHigh] = valueRange(applyReferenceStep(edge, VideoFilterStep::bicubic(w, h, 1, 0)));
        EXPECT_LE(bHigh, 0.8f + 1e-6f) << w;
        EXPECT_GE(bLow, 0.2f - 1e-6f) << w;
    }
}

TEST(VideoReferenceKernelTest, FineCheckerboardReducedFourTimesWithLanczosDoesNotAlias) {
    for (int cell : {1, 2}) {
        ReferenceImage board = ReferenceImage::filled(192, 192, 0, 0, 0);
        for (int y = 0; y < 192; ++y) {
            for (int x = 0; x < 192; ++x) {
                if (((x / cell) + (y / cell)) % 2) std::fill_n(board.pixel(x, y), 3, 1.0f);
            }
        }
        auto [low, high] =
            valueRange(applyReferenceStep(board, VideoFilterStep::resample(Kind::lanczos, 48, 48)));
        EXPECT_GT(low, 0.5f - 0.03f) << "cell " << cell;
        EXPECT_LT(high, 0.5f + 0.03f) << "cell " << cell;
        // Point sampling the same board aliases: every output is black or white instead of grey.
        const auto points =
            applyReferenceStep(board, VideoFilterStep::resample(Kind::nearestNeighbor, 48, 48));
        for (float v : points.rgb) ASSERT_TRUE(v == 0.0f || v == 1.0f) << "cell " << cell;
    }
}

TEST(VideoReferenceKernelTest, DefringeGreysColouredEdgesOnly) {
    // A one-pixel saturated red line on white moves towards grey; a grey edge stays.
    ReferenceImage red = ReferenceImage::filled(9, 5, 1, 1, 1);
    ReferenceImage grey = ReferenceImage::filled(9, 5, 1, 1, 1);
    for (int y = 0; y < 5; ++y) {
        float* r = red.pixel(4, y);
        r[0] = 1;
        r[1] = 0;
        r[2] = 0;
        std::fill_n(grey.pixel(4, y), 3, 0.3f);
    }
    const auto step = VideoFilterStep::point(Kind::defringe, 0.82);
    const auto redOut = applyReferenceStep(red, step);
    const float* p = redOut.pixel(4, 2);
    const double chromaBefore = 1.0,
                 chromaAfter = std::max({p[0], p[1], p[2]}) - std::min({p[0], p[1], p[2]});
    EXPECT_LT(chromaAfter, chromaBefore * 0.25);
    EXPECT_NEAR(rec709LumaWeights[0] * p[0] + rec709LumaWeights[1] * p[1] + rec709LumaWeights[2] * p[2],
                0.2126, 0.2);
    EXPECT_LT(maxDifference(applyReferenceStep(grey, step), grey), 1e-7);
}

TEST(VideoReferenceKernelTest, ToneCurvesPassThroughTheirPointsAndRiseMonotonically) {
    for (bool strong : {false, true}) {
        const std::array<double, 5> points = {0, strong ? 0.155 : 0.205, 0.5, strong ? 0.845 : 0.795, 1};
        const auto segments = toneCurveSegments(points);
        for (int i = 0; i < 5; ++i) EXPECT_NEAR(evaluateToneCurve(segments, i * 0.25), points[i], 1e-12);
        double previous = -1;
        for (int i = 0; i <= 1000; ++i) {
            const double y = evaluateToneCurve(segments, i / 1000.0);
            EXPECT_GE(y, previous);
            previous = y;
        }
        EXPECT_EQ(evaluateToneCurve(segments, 1.7), 1.0);
    }
}

TEST(VideoReferenceKernelTest, YCbCrRangeAndMatrixAreHonoured) {
    struct Case {
        ColorRange range;
        ColorMatrix matrix;
        uint8_t y, cb, cr;
        uint8_t r, g, b;
    };
    const Case cases[] = {
        {ColorRange::video, ColorMatrix::bt709, 16, 128, 128, 0, 0, 0},
        {ColorRange::video, ColorMatrix::bt709, 235, 128, 128, 255, 255, 255},
        {ColorRange::video, ColorMatrix::bt709, 126, 128, 128, 128, 128, 128},
        {ColorRange::full, ColorMatrix::bt709, 0, 128, 128, 0, 0, 0},
        {ColorRange::full, ColorMatrix::bt709, 255, 128, 128, 255, 255, 255},
        {ColorRange::full, ColorMatrix::bt709, 54, 99, 255, 255, 0, 0},    // red in BT.709
        {ColorRange::full, ColorMatrix::bt601, 76, 85, 255, 255, 0, 0},    // red in BT.601
        {ColorRange::video, ColorMatrix::bt709, 63, 102, 240, 255, 0, 0},  // red, video range
    };
    for (const auto& c : cases) {
        auto buffer = PixelBuffer::make(PixelFormat::nv12, 4, 2);
        buffer->colorRange = c.range;
        buffer->colorMatrix = c.matrix;
        std::fill_n(buffer->data(0), buffer->pitch(0) * 2, c.y);
        for (size_t i = 0; i < buffer->pitch(1); i += 2) {
            buffer->data(1)[i] = c.cb;
            buffer->data(1)[i + 1] = c.cr;
        }
        platform::VideoDrawRequest request{buffer, {0, 0, 4, 2}, {0, 0, 4, 2}, {}, false, 4, 2};
        const auto out = renderReference(request);
        const uint8_t* p = out.pixel(1, 1);
        EXPECT_NEAR(p[0], c.r, 2) << int(c.y) << " " << int(c.cb) << " " << int(c.cr);
        EXPECT_NEAR(p[1], c.g, 2) << int(c.y) << " " << int(c.cb) << " " << int(c.cr);
        EXPECT_NEAR(p[2], c.b, 2) << int(c.y) << " " << int(c.cb) << " " << int(c.cr);
        // Linear working space gives the same picture back (decode, then encode).
        request.linearWorkingSpace = true;
        EXPECT_LE(maxDifference(renderReference(request), out), 1);
    }
}

TEST(VideoReferenceRendererTest, PictureLandsAtTheDestinationOnBlack) {
    auto buffer = chartFrame(8, 6);
    platform::VideoDrawRequest request{buffer, {0, 0, 8, 6}, {3, 2, 8, 6}, {}, false, 16, 10};
    const auto out = renderReference(request);
    // Bottom-left origin: the picture's top row is drawable row 2 + 6 − 1 = 7 from the bottom, row 2 from the
    // top.
    for (int y = 0; y < 10; ++y) {
        for (int x = 0; x < 16; ++x) {
            const bool inside = x >= 3 && x < 11 && y >= 2 && y < 8;
            const uint8_t* p = out.pixel(x, y);
            if (!inside) {
                EXPECT_EQ(p[0] + p[1] + p[2], 0) << x << "," << y;
                continue;
            }
            const uint8_t* s = buffer->data(0) + (y - 2) * buffer->pitch(0) + (x - 3) * 4;
            EXPECT_EQ(p[0], s[2]);
            EXPECT_EQ(p[1], s[1]);
            EXPECT_EQ(p[2], s[0]);
            EXPECT_EQ(p[3], 255);
        }
    }
}

TEST(VideoReferenceRendererTest, IdentityScaleDrawsEveryModeUnchanged) {
    auto buffer = chartFrame(64, 48);
    const auto original = renderMode(VideoRenderMode::stretchLanczosClean, buffer, {64, 48});
    for (auto mode : allVideoRenderModes()) {
        EXPECT_LE(maxDifference(renderMode(mode, buffer, {64, 48}), original), 1) << rawValue(mode);
    }
}

TEST(VideoReferenceRendererTest, DistinctModesGiveDistinctPicturesOfTheChart) {
    auto buffer = chartFrame(160, 120);
    // A reduction by about 3.2: one halving step for the multipass and integer-box chains.
    const Size drawable{50, 38};
    std::vector<Rgba8Image> pictures;
    for (auto mode : allVideoRenderModes()) pictures.push_back(renderMode(mode, buffer, drawable));
    // Two pairs are the same operation: the affine scale samples bilinearly at the
    // output centres exactly as the pixel-centre kernel does, and Lanczos between
    // sRGB encode and decode is Lanczos on the encoded values, as without colour management.
    auto samePair = [](VideoRenderMode a, VideoRenderMode b) {
        auto is = [&](VideoRenderMode x, VideoRenderMode y) {
            return (a == x && b == y) || (a == y && b == x);
        };
        return is(VideoRenderMode::stretchSmooth, VideoRenderMode::stretchPixelCenterLinear) ||
               is(VideoRenderMode::stretchGammaLanczos, VideoRenderMode::stretchDirectSRGB);
    };
    const auto& modes = allVideoRenderModes();
    for (size_t i = 0; i < modes.size(); ++i) {
        for (size_t j = i + 1; j < modes.size(); ++j) {
            const int difference = maxDifference(pictures[i], pictures[j]);
            if (samePair(modes[i], modes[j])) {
                EXPECT_LE(difference, 1) << rawValue(modes[i]) << " vs " << rawValue(modes[j]);
            } else {
                EXPECT_GE(difference, 3) << rawValue(modes[i]) << " vs " << rawValue(modes[j]);
            }
        }
    }
}

}  // namespace kavro::test
