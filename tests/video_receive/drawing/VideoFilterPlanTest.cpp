// The plan a surface runs a filter chain by, held to the CPU reference: its
// stages (what folds into one separable filter and what cannot), and, applied
// in double precision, the same picture as the reference's step by step.
#include <gtest/gtest.h>

#include <cmath>

#include "support/RenderTestFrames.h"
#include "video_receive/drawing/VideoFilterPlan.h"
#include "video_receive/drawing/VideoReferenceRenderer.h"

namespace kavro::test {

using platform::VideoFilterStep;
using Kind = platform::VideoFilterStep::Kind;

namespace {

ReferenceImage applyAxis(const ReferenceImage& in, const FilterAxis& axis, bool horizontal) {
    const int width = horizontal ? axis.outputLength() : in.width;
    const int height = horizontal ? in.height : axis.outputLength();
    ReferenceImage out = ReferenceImage::filled(width, height, 0, 0, 0);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            double sum[3] = {0, 0, 0};
            for (const auto& [index, weight] : axis.rows[static_cast<size_t>(horizontal ? x : y)]) {
                const float* p = horizontal ? in.pixel(index, y) : in.pixel(x, index);
                for (int c = 0; c < 3; ++c) sum[c] += weight * p[c];
            }
            for (int c = 0; c < 3; ++c) out.pixel(x, y)[c] = static_cast<float>(sum[c]);
        }
    }
    return out;
}

double luma(const float* p) {
    return 0.2126 * p[0] + 0.7152 * p[1] + 0.0722 * p[2];
}

// What a surface computes, in double precision, from the working-space picture.
ReferenceImage applyPlan(const VideoFilterPlan& plan, ReferenceImage image) {
    for (const VideoFilterStage& stage : plan.stages) {
        for (const auto& step : stage.before) image = applyReferenceStep(image, step);
        if (stage.kind == VideoFilterStage::Kind::defringe) {
            image = applyReferenceStep(image, VideoFilterStep::point(Kind::defringe, stage.defringeAmount));
        } else {
            ReferenceImage filtered =
                applyAxis(applyAxis(image, stage.horizontal, true), stage.vertical, false);
            if (stage.sharpen != VideoFilterStage::Sharpen::none) {
                const ReferenceImage blurred =
                    applyAxis(applyAxis(image, stage.blurHorizontal, true), stage.blurVertical, false);
                for (int y = 0; y < filtered.height; ++y) {
                    for (int x = 0; x < filtered.width; ++x) {
                        float* o = filtered.pixel(x, y);
                        const float* b = blurred.pixel(x, y);
                        const double detail = luma(o) - luma(b);
                        for (int c = 0; c < 3; ++c) {
                            o[c] += static_cast<float>(stage.sharpenIntensity *
                                                       (stage.sharpen == VideoFilterStage::Sharpen::luminance
                                                            ? detail
                                                            : o[c] - b[c]));
                        }
                    }
                }
            }
            image = std::move(filtered);
        }
        for (const auto& step : stage.after) image = applyReferenceStep(image, step);
    }
    return image;
}

std::string outline(const VideoFilterPlan& plan) {
    std::string text = plan.decodeInput ? "" : "as-encoded ";
    for (const auto& stage : plan.stages) {
        if (&stage != &plan.stages.front()) text += " | ";
        text += stage.kind == VideoFilterStage::Kind::defringe ? "defringe" : "filter";
        text += " " + std::to_string(stage.width) + "x" + std::to_string(stage.height);
        if (stage.sharpen == VideoFilterStage::Sharpen::luminance) text += " +luma-sharpen";
        if (stage.sharpen == VideoFilterStage::Sharpen::rgb) text += " +unsharp";
        for (const auto& step : stage.before) text += " before:" + step.description();
        for (const auto& step : stage.after) text += " after:" + step.description();
    }
    return text;
}

struct Case {
    const char* name;
    int width;
    int height;
    std::vector<VideoFilterStep> steps;
    bool linear;
    const char* outline;
};

std::vector<Case> cases() {
    const auto lanczos = [](int w, int h) { return VideoFilterStep::resample(Kind::lanczos, w, h); };
    return {
        {"nothing", 37, 23, {}, true, "filter 37x23"},
        {"default mode reduced",
         203,
         131,
         {lanczos(64, 40), VideoFilterStep::point(Kind::sharpenLuminance, 0.23),
          VideoFilterStep::point(Kind::contrast, 1.012)},
         true,
         "filter 64x40 +luma-sharpen after:contrast 1.012"},
        {"halvings, a last step and unsharp",
         203,
         131,
         {lanczos(101, 65), lanczos(50, 32), lanczos(41, 29),
          VideoFilterStep::point(Kind::unsharpMask, 0.65, 0.22)},
         true,
         "filter 41x29 +unsharp"},
        {"box halvings enlarged after",
         96,
         60,
         {VideoFilterStep::resample(Kind::area2, 48, 30), VideoFilterStep::resample(Kind::area4, 24, 15),
          VideoFilterStep::bicubic(70, 44, 0, 0.5)},
         false,
         "as-encoded filter 70x44"},
        {"in sRGB values between colour-managed steps",
         64,
         48,
         {VideoFilterStep::point(Kind::linearToSRGB), lanczos(40, 30),
          VideoFilterStep::point(Kind::sRGBToLinear), VideoFilterStep::point(Kind::unsharpMask, 0.65, 0.14)},
         true,
         "as-encoded filter 40x30 after:sRGBToLinear | filter 40x30 +unsharp"},
        {"grey first, then scaled and sharpened",
         48,
         30,
         {VideoFilterStep::point(Kind::saturation, 0), lanczos(100, 70),
          VideoFilterStep::point(Kind::unsharpMask, 0.65, 0.15)},
         true,
         "filter 100x70 +unsharp before:saturation 0.0"},
        {"defringe between scaling and sharpening",
         80,
         50,
         {VideoFilterStep::resample(Kind::area2, 40, 25), lanczos(33, 21),
          VideoFilterStep::point(Kind::defringe, 0.38),
          VideoFilterStep::point(Kind::unsharpMask, 0.65, 0.16)},
         true,
         "filter 33x21 | defringe 33x21 | filter 33x21 +unsharp"},
        {"two sharpenings after a tone curve",
         90,
         70,
         {VideoFilterStep::resample(Kind::nearestNeighbor, 60, 41),
          VideoFilterStep::toneCurve({0, 0.205, 0.5, 0.795, 1}),
          VideoFilterStep::point(Kind::unsharpMask, 2.8, 0.42),
          VideoFilterStep::point(Kind::unsharpMask, 0.65, 0.12),
          VideoFilterStep::point(Kind::gainBias, 1.12, -0.06)},
         false,
         "as-encoded filter 60x41 after:toneCurve 0.0 0.205 0.5 0.795 1.0 | filter 60x41 +unsharp | filter "
         "60x41 "
         "+unsharp "
         "after:gainBias 1.12 -0.06"},
    };
}

}  // namespace

TEST(VideoFilterPlanTest, ChainsBecomeFewStagesThatComputeWhatTheReferenceDoes) {
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.name);
        const VideoFilterPlan plan = VideoFilterPlan::make(c.width, c.height, c.steps, c.linear);
        EXPECT_EQ(outline(plan), c.outline);

        const ReferenceImage input = randomReferenceImage(c.width, c.height, 7);
        ReferenceImage expected = input;
        for (const auto& step : c.steps) expected = applyReferenceStep(expected, step);
        // A colour-managed plan that skips decoding starts from the encoded picture the reference makes
        // first.
        const ReferenceImage start =
            c.linear && !plan.decodeInput
                ? applyReferenceStep(input, VideoFilterStep::point(Kind::linearToSRGB))
                : input;
        const ReferenceImage actual = applyPlan(plan, start);
        ASSERT_EQ(actual.width, expected.width);
        ASSERT_EQ(actual.height, expected.height);
        double worst = 0;
        for (size_t i = 0; i < actual.rgb.size(); ++i) {
            worst = std::max(worst, std::fabs(static_cast<double>(actual.rgb[i]) - expected.rgb[i]));
        }
        EXPECT_LT(worst, 1e-4);
    }
}

TEST(VideoFilterPlanTest, TapTablesKeepEveryTapInsideTheInput) {
    // Narrow inputs and large reductions: the taps of the first and last outputs clamp at the edges.
    for (auto [input, output] : {std::pair{7, 3}, {5, 40}, {640, 7}, {1, 1}}) {
        SCOPED_TRACE(std::to_string(input) + "->" + std::to_string(output));
        const auto axis = resampleAxis(VideoFilterStep::resample(Kind::lanczos, output, 1), input, output);
        const auto blurred = composeAxes(axis, gaussianAxis(output, 1.69));
        const auto table = tapTable(axis, &blurred);
        ASSERT_EQ(table.outputLength, output);
        ASSERT_LE(table.tapCount, input);
        for (int i = 0; i < output; ++i) {
            EXPECT_GE(table.first[i], 0);
            EXPECT_LE(table.first[i] + table.tapCount, input);
            double sums[2] = {0, 0};
            for (int k = 0; k < table.tapCount; ++k) {
                for (int t = 0; t < 2; ++t) sums[t] += table.weights[(i * table.tapCount + k) * 2 + t];
            }
            EXPECT_NEAR(sums[0], 1.0, 1e-5);
            EXPECT_NEAR(sums[1], 1.0, 1e-5);
        }
    }
}

}  // namespace kavro::test
