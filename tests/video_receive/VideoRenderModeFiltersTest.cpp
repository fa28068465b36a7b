#include <gtest/gtest.h>

#include <cmath>

#include "support/LogCapture.h"
#include "video_receive/VideoRenderModeFilters.h"

namespace kavro::test {

using platform::VideoFilterStep;
using platform::VideoKernel;
using platform::VideoKernelSet;

namespace {

VideoScalePlan stretchPlan(VideoRenderMode mode, Size source, Size destination) {
    auto plan =
        makeScalePlan(mode, source, destination, {destination.width / 2, destination.height / 2}, 2.0);
    EXPECT_TRUE(plan);
    return *plan;
}

std::vector<std::string> describe(const std::vector<VideoFilterStep>& steps) {
    std::vector<std::string> texts;
    for (const auto& step : steps) texts.push_back(step.description());
    return texts;
}

VideoKernelSet withoutCustomKernels() {
    VideoKernelSet kernels;
    kernels.insert(VideoKernel::bicubic);
    return kernels;
}

}  // namespace

TEST(VideoRenderModeFiltersTest, SharpnessAndContrastFollowTheMinimumScale) {
    struct Case {
        VideoRenderMode mode;
        double m;
        double sharpness;
        double contrast;
    };
    const Case cases[] = {
        {VideoRenderMode::stretchFill, 0.95, 0, 1},
        {VideoRenderMode::stretchFill, 0.9, 0, 1},
        {VideoRenderMode::stretchFill, 0.8, (0.9 - 0.8) / 0.15 * 0.08, 1},
        {VideoRenderMode::stretchFill, 0.75, 0.08, 1},
        {VideoRenderMode::stretchFill, 0.5, 0.15, 1},
        {VideoRenderMode::stretchFill, 0.3, 0.23, 1.012},
        {VideoRenderMode::stretchFill, 0.0, 0.35, 1.03},
        {VideoRenderMode::stretchFill, -1.0, 0.35, 1.03},
        {VideoRenderMode::stretchFill, NAN, 0, 1},
        {VideoRenderMode::stretchMultiPassSharp, 0.3, 0.22, 1},
        {VideoRenderMode::stretchArea2Sharp, 0.3, 0.18, 1},
        {VideoRenderMode::stretchGammaLanczosSharp, 0.3, 0.14, 1},
        {VideoRenderMode::stretchArea4Sharp, 0.3, 0.2, 1},
        {VideoRenderMode::stretchIntegerBoxSharp, 0.3, 0.16, 1},
        {VideoRenderMode::stretchGrayscaleSharp, 0.3, 0.15, 1},
        {VideoRenderMode::stretchAdaptiveDesktop, 0.44, 0.16, 1},
        {VideoRenderMode::stretchAdaptiveDesktop, 0.45, 0.1, 1},
        {VideoRenderMode::stretchDesktopHighContrast, 0.3, 0, 1},
        {VideoRenderMode::stretchContrast108, 0.3, 0, 1.08},
        {VideoRenderMode::stretchContrast115, 0.3, 0, 1.15},
        {VideoRenderMode::stretchContrast125, 1.0, 0, 1.25},
        {VideoRenderMode::stretchDirectSRGBContrast, 0.3, 0, 1.12},
        {VideoRenderMode::stretchLanczosClean, 0.3, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(rawValue(c.mode)) + " m=" + std::to_string(c.m));
        EXPECT_NEAR(sharpnessAmount(c.mode, c.m), c.sharpness, 1e-12);
        EXPECT_NEAR(logContrast(c.mode, c.m), c.contrast, 1e-12);
    }
}

TEST(VideoRenderModeFiltersTest, HalvingCountsStopAtTheFirstFailedStep) {
    struct Case {
        Size source;
        Size destination;
        int multipass;
        int integerBox;
    };
    const Case cases[] = {
        {{3840, 2160}, {700, 393}, 2, 2},    // 770 ≤ 960 but not ≤ 480
        {{2560, 1440}, {1200, 675}, 0, 0},   // 1440 > 1280
        {{2560, 1440}, {640, 360}, 1, 1},    // 704 ≤ 1280, 704 > 640
        {{3840, 2160}, {800, 450}, 2, 2},    // 960 ≤ 1920, 960 ≤ 960, 960 > 480
        {{3840, 2160}, {3840, 100}, 0, 0},   // one axis enough to stop
        {{16000, 16000}, {100, 100}, 4, 4},  // at most four
        {{1920, 1080}, {1920, 1080}, 0, 0},
    };
    for (const auto& c : cases) {
        auto plan = stretchPlan(VideoRenderMode::stretchMultiPassLanczos, c.source, c.destination);
        EXPECT_EQ(multipassHalvingCount(plan), c.multipass) << c.source.width << "->" << c.destination.width;
        EXPECT_EQ(integerBoxHalvingCount(plan), c.integerBox)
            << c.source.width << "->" << c.destination.width;
    }
}

TEST(VideoRenderModeFiltersTest, ChainsOfTheModesWithTheirConstants) {
    struct Case {
        VideoRenderMode mode;
        Size source;
        Size destination;
        std::vector<std::string> steps;
    };
    const std::vector<Case> cases = {
        {VideoRenderMode::stretchMultiPassLanczos,
         {2560, 1440},
         {640, 360},
         {"lanczos 1280x720", "lanczos 640x360"}},
        {VideoRenderMode::stretchIntegerBoxLanczos,
         {3840, 2160},
         {800, 450},
         {"area2 1920x1080", "area2 960x540", "lanczos 800x450"}},
        {VideoRenderMode::stretchIntegerBoxLanczos, {2560, 1440}, {1200, 675}, {"lanczos 1200x675"}},
        {VideoRenderMode::stretchFill,
         {1000, 1000},
         {300, 300},
         {"lanczos 300x300", "sharpenLuminance 0.23", "contrast 1.012"}},
        {VideoRenderMode::stretchFill,
         {1000, 1000},
         {800, 800},
         {"lanczos 800x800", "sharpenLuminance 0.05333333333333332"}},
        {VideoRenderMode::stretchFill, {1000, 1000}, {950, 950}, {"lanczos 950x950"}},
        {VideoRenderMode::stretchFill, {1000, 1000}, {1500, 1500}, {"lanczos 1500x1500"}},
        {VideoRenderMode::stretchSmooth, {1000, 500}, {333, 777}, {"affineSmooth 333x777"}},
        {VideoRenderMode::stretchNearest, {1000, 500}, {333, 777}, {"nearestNeighbor 333x777"}},
        {VideoRenderMode::stretchBicubicMitchell,
         {1000, 500},
         {333, 777},
         {"bicubic 333x777 0.3333333333333333 0.3333333333333333"}},
        {VideoRenderMode::stretchArea4Sharp,
         {1000, 500},
         {333, 777},
         {"area4 333x777", "unsharpMask 0.65 0.2"}},
        {VideoRenderMode::stretchGrayscaleSharp,
         {1000, 500},
         {333, 777},
         {"saturation 0.0", "lanczos 333x777", "unsharpMask 0.65 0.15"}},
        {VideoRenderMode::stretchAdaptiveDesktop,
         {1000, 1000},
         {450, 450},
         {"linearToSRGB", "lanczos 450x450", "sRGBToLinear", "defringe 0.38", "unsharpMask 0.65 0.1"}},
        {VideoRenderMode::stretchAdaptiveDesktop,
         {1000, 1000},
         {200, 200},
         {"area2 500x500", "area2 250x250", "lanczos 200x200", "defringe 0.38", "unsharpMask 0.65 0.16"}},
        {VideoRenderMode::stretchLimitedToFull,
         {1000, 500},
         {333, 777},
         {"lanczos 333x777", "gainBias 1.1643835616438356 -0.0730593607305936"}},
        {VideoRenderMode::stretchSCurveStrong,
         {1000, 500},
         {333, 777},
         {"lanczos 333x777", "toneCurve 0.0 0.155 0.5 0.845 1.0"}},
        {VideoRenderMode::stretchDesktopHighContrast,
         {1000, 1000},
         {200, 200},
         {"area2 500x500", "area2 250x250", "lanczos 200x200", "toneCurve 0.0 0.205 0.5 0.795 1.0",
          "unsharpMask 2.8 0.42", "unsharpMask 0.65 0.12"}},
        {VideoRenderMode::stretchLocalContrast,
         {1000, 500},
         {333, 777},
         {"lanczos 333x777", "unsharpMask 3.5 0.55"}},
        {VideoRenderMode::stretchDirectSRGBContrast,
         {1000, 500},
         {333, 777},
         {"lanczos 333x777", "contrast 1.12"}},
        // Scale exactly 1: the picture unchanged, whatever the mode.
        {VideoRenderMode::stretchContrast125, {1920, 1080}, {1920, 1080}, {}},
        {VideoRenderMode::stretchDefringeStrong, {1920, 1080}, {1920, 1080}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(rawValue(c.mode)) + " to " + std::to_string(c.destination.width));
        VideoRenderFallbackFlags flags;
        auto plan = stretchPlan(c.mode, c.source, c.destination);
        EXPECT_EQ(describe(applyModeFilter(plan, c.mode, VideoKernelSet::all(), flags)), c.steps);
    }
    EXPECT_FALSE(usesLinearWorkingSpace(VideoRenderMode::stretchDirectSRGB));
    EXPECT_FALSE(usesLinearWorkingSpace(VideoRenderMode::stretchDirectSRGBContrast));
    EXPECT_TRUE(usesLinearWorkingSpace(VideoRenderMode::stretchGammaLanczos));
}

TEST(VideoRenderModeFiltersTest, OriginalSizeAndIdentityNeverFilter) {
    VideoRenderFallbackFlags flags;
    VideoFilterChain chain(100, 100, VideoKernelSet::all(), flags);
    chain.unsharpMask(0.0001);
    EXPECT_TRUE(chain.steps().empty());

    auto plan = *makeScalePlan(VideoRenderMode::originalSize, {1920, 1080}, {1000, 700}, {1000, 700}, 1.0);
    EXPECT_TRUE(applyModeFilter(plan, plan.mode, VideoKernelSet::all(), flags).empty());
    EXPECT_EQ(filterName(plan.mode, plan, 0, VideoKernelSet::all()), "none-identity");
    auto identity = stretchPlan(VideoRenderMode::stretchContrast125, {1920, 1080}, {1920, 1080});
    EXPECT_EQ(filterName(identity.mode, identity, 0, VideoKernelSet::all()), "none-identity");
    EXPECT_EQ(
        scaleLogMessage(identity, {1920, 1080}, {1920, 1080}, VideoKernelSet::all()),
        "source=1920x1080 logical=960x540 drawable=1920x1080 backing_scale=2.00 source_rect=0,0,1920x1080 "
        "target=0,0,1920x1080 mode=stretch-contrast-125 scale_x=1.0000 scale_y=1.0000 filter=none-identity "
        "sharpness=0.00 contrast=1.25 crop=false");
}

TEST(VideoRenderModeFiltersTest, FilterNamesWithAndWithoutTheirKernels) {
    const auto plan = stretchPlan(VideoRenderMode::stretchFill, {3840, 2160}, {700, 393});
    struct Case {
        VideoRenderMode mode;
        const char* withKernel;
        const char* withoutKernel;
    };
    const Case cases[] = {
        {VideoRenderMode::stretchFill, "lanczos+luma-sharpen", "lanczos+luma-sharpen"},
        {VideoRenderMode::stretchLanczosClean, "lanczos-no-sharpen", "lanczos-no-sharpen"},
        {VideoRenderMode::stretchSmooth, "affine-smooth", "affine-smooth"},
        {VideoRenderMode::stretchNearest, "nearest-neighbor", "nearest-fallback-affine"},
        {VideoRenderMode::aspectCropFill, "aspect-crop+lanczos", "aspect-crop+lanczos"},
        {VideoRenderMode::stretchMultiPassLanczos, "multipass-lanczos-2x0.5+final",
         "multipass-lanczos-2x0.5+final"},
        {VideoRenderMode::stretchMultiPassSharp, "multipass-lanczos-2x0.5+final+unsharp",
         "multipass-lanczos-2x0.5+final+unsharp"},
        {VideoRenderMode::stretchBicubicCatmullRom, "bicubic-catmull-rom-b0-c0.5",
         "bicubic-catmull-rom-b0-c0.5"},
        {VideoRenderMode::stretchBicubicMitchell, "bicubic-mitchell-b0.333-c0.333",
         "bicubic-mitchell-b0.333-c0.333"},
        {VideoRenderMode::stretchArea2, "area-footprint-2x2", "area2-fallback-multipass"},
        {VideoRenderMode::stretchArea4, "area-footprint-4x4", "area4-fallback-multipass"},
        {VideoRenderMode::stretchArea2Sharp, "area-footprint-2x2+unsharp", "area2-fallback-lanczos+unsharp"},
        {VideoRenderMode::stretchGammaLanczos, "gamma-space-lanczos", "gamma-space-lanczos"},
        {VideoRenderMode::stretchGammaLanczosSharp, "gamma-space-lanczos+unsharp",
         "gamma-space-lanczos+unsharp"},
        {VideoRenderMode::stretchBicubicHermite, "bicubic-hermite-b0-c0", "bicubic-hermite-b0-c0"},
        {VideoRenderMode::stretchBicubicBSpline, "bicubic-bspline-b1-c0", "bicubic-bspline-b1-c0"},
        {VideoRenderMode::stretchArea4Sharp, "area-footprint-4x4+unsharp", "area4-fallback-lanczos+unsharp"},
        {VideoRenderMode::stretchIntegerBoxLanczos, "integer-box-2x0.5+lanczos-final",
         "integer-box-2x0.5+lanczos-final"},
        {VideoRenderMode::stretchIntegerBoxSharp, "integer-box-2x0.5+lanczos-final+unsharp",
         "integer-box-2x0.5+lanczos-final+unsharp"},
        {VideoRenderMode::stretchPixelCenterLinear, "pixel-center-bilinear", "pixel-center-fallback-affine"},
        {VideoRenderMode::stretchDefringeWeak, "lanczos+defringe-weak", "lanczos-defringe-unavailable"},
        {VideoRenderMode::stretchDefringeStrong, "lanczos+defringe-strong", "lanczos-defringe-unavailable"},
        {VideoRenderMode::stretchGrayscaleSharp, "grayscale+lanczos+unsharp", "grayscale+lanczos+unsharp"},
        {VideoRenderMode::stretchAdaptiveDesktop, "adaptive-integer-box+defringe+unsharp",
         "adaptive-integer-box+defringe+unsharp"},
        {VideoRenderMode::stretchContrast108, "lanczos+global-contrast-1.08", "lanczos+global-contrast-1.08"},
        {VideoRenderMode::stretchContrast115, "lanczos+global-contrast-1.15", "lanczos+global-contrast-1.15"},
        {VideoRenderMode::stretchContrast125, "lanczos+global-contrast-1.25", "lanczos+global-contrast-1.25"},
        {VideoRenderMode::stretchBlackLevel, "lanczos+black-level-gain1.055-bias-0.035",
         "lanczos+black-level-gain1.055-bias-0.035"},
        {VideoRenderMode::stretchWhiteBlackExpand, "lanczos+endpoint-expand-gain1.12-bias-0.06",
         "lanczos+endpoint-expand-gain1.12-bias-0.06"},
        {VideoRenderMode::stretchSCurveSoft, "lanczos+s-curve-soft", "lanczos+s-curve-soft"},
        {VideoRenderMode::stretchSCurveStrong, "lanczos+s-curve-strong", "lanczos+s-curve-strong"},
        {VideoRenderMode::stretchLimitedToFull, "lanczos+range-16-235-to-0-255",
         "lanczos+range-16-235-to-0-255"},
        {VideoRenderMode::stretchLocalContrast, "lanczos+local-contrast-r3.5-i0.55",
         "lanczos+local-contrast-r3.5-i0.55"},
        {VideoRenderMode::stretchDesktopHighContrast, "integer-box+lanczos+s-curve+local-contrast+unsharp",
         "integer-box+lanczos+s-curve+local-contrast+unsharp"},
        {VideoRenderMode::stretchDirectSRGB, "lanczos+direct-srgb-no-working-space",
         "lanczos+direct-srgb-no-working-space"},
        {VideoRenderMode::stretchDirectSRGBContrast, "lanczos+direct-srgb+contrast-1.12",
         "lanczos+direct-srgb+contrast-1.12"},
    };
    EXPECT_EQ(std::size(cases), 36u);
    for (const auto& c : cases) {
        const double sharpness = sharpnessAmount(c.mode, minimumScale(plan));
        EXPECT_EQ(filterName(c.mode, plan, sharpness, VideoKernelSet::all()), c.withKernel)
            << rawValue(c.mode);
        EXPECT_EQ(filterName(c.mode, plan, sharpness, VideoKernelSet()), c.withoutKernel) << rawValue(c.mode);
    }
    const auto gentle = stretchPlan(VideoRenderMode::stretchFill, {1000, 1000}, {950, 950});
    EXPECT_EQ(filterName(VideoRenderMode::stretchFill, gentle, 0, VideoKernelSet::all()), "lanczos");
    EXPECT_EQ(filterName(VideoRenderMode::stretchAdaptiveDesktop,
                         stretchPlan(VideoRenderMode::stretchAdaptiveDesktop, {1000, 1000}, {450, 450}), 0.1,
                         VideoKernelSet::all()),
              "adaptive-gamma-lanczos+defringe+unsharp");
}

TEST(VideoRenderModeFiltersTest, MissingKernelsFallBackAndWarnOncePerKind) {
    LogCapture capture;
    VideoRenderFallbackFlags flags;
    const auto plan = stretchPlan(VideoRenderMode::stretchFill, {1000, 1000}, {300, 300});
    for (int round = 0; round < 2; ++round) {
        for (auto mode : allVideoRenderModes()) applyModeFilter(plan, mode, withoutCustomKernels(), flags);
    }
    std::vector<std::string> warnings;
    for (const auto& line : capture.lines()) {
        if (line.rfind("[WARN]", 0) == 0) warnings.push_back(line);
    }
    EXPECT_EQ(warnings,
              (std::vector<std::string>{
                  "[WARN] [VIDEO][RENDER][NEAREST] [bg] custom nearest kernel unavailable; "
                  "fallback=affine-smooth",
                  "[WARN] [VIDEO][RENDER][AREA] [bg] custom area kernel unavailable; fallback=lanczos",
                  "[WARN] [VIDEO][RENDER][PIXEL_CENTER] [bg] custom pixel-center kernel unavailable; "
                  "fallback=affine-smooth",
                  "[WARN] [VIDEO][RENDER][DEFRINGE] [bg] custom defringe kernel unavailable; "
                  "fallback=no-defringe",
              }));

    struct Case {
        VideoRenderMode mode;
        std::vector<std::string> steps;
    };
    const std::vector<Case> fallbacks = {
        {VideoRenderMode::stretchNearest, {"affineSmooth 300x300"}},
        {VideoRenderMode::stretchPixelCenterLinear, {"affineSmooth 300x300"}},
        {VideoRenderMode::stretchArea4Sharp, {"lanczos 300x300", "unsharpMask 0.65 0.2"}},
        {VideoRenderMode::stretchIntegerBoxLanczos, {"lanczos 500x500", "lanczos 300x300"}},
        {VideoRenderMode::stretchDefringeWeak, {"lanczos 300x300"}},
    };
    for (const auto& c : fallbacks) {
        EXPECT_EQ(describe(applyModeFilter(plan, c.mode, withoutCustomKernels(), flags)), c.steps)
            << rawValue(c.mode);
    }
}

TEST(VideoRenderModeFiltersTest, MissingBicubicFallsBackToMultipassLanczos) {
    LogCapture capture;
    VideoRenderFallbackFlags flags;
    auto kernels = VideoKernelSet::all();
    kernels.erase(VideoKernel::bicubic);
    const auto plan = stretchPlan(VideoRenderMode::stretchBicubicBSpline, {1000, 1000}, {300, 300});
    EXPECT_EQ(describe(applyModeFilter(plan, plan.mode, kernels, flags)),
              (std::vector<std::string>{"lanczos 500x500", "lanczos 300x300"}));
    applyModeFilter(plan, VideoRenderMode::stretchBicubicMitchell, kernels, flags);
    EXPECT_EQ(capture.messages("VIDEO][RENDER][BICUBIC", "WARN"),
              (std::vector<std::string>{"CIBicubicScaleTransform unavailable; fallback=multipass-lanczos"}));
    EXPECT_TRUE(flags.bicubicFallbackLogged);
}

TEST(VideoRenderModeFiltersTest, ScaleLogLineAndSignature) {
    auto plan = *makeScalePlan(VideoRenderMode::aspectCropFill, {1920, 1080}, {1600, 1200}, {800, 600}, 2.0);
    EXPECT_EQ(scaleLogSignature(plan, {1920, 1080}, {1600, 1200}),
              "aspect-crop-fill:1920x1080->1600x1200:src=240,0,1440,1080:dst=0,0,1600,1200:backing=2.0");
    EXPECT_EQ(
        scaleLogMessage(plan, {1920, 1080}, {1600, 1200}, VideoKernelSet::all()),
        "source=1920x1080 logical=800x600 drawable=1600x1200 backing_scale=2.00 source_rect=240,0,1440x1080 "
        "target=0,0,1600x1200 mode=aspect-crop-fill scale_x=1.1111 scale_y=1.1111 filter=aspect-crop+lanczos "
        "sharpness=0.00 contrast=1.00 crop=true");
    auto fill =
        *makeScalePlan(VideoRenderMode::stretchFill, {1000, 1000}, {300.7, 300.2}, {150.35, 150.1}, 2.0);
    EXPECT_EQ(
        scaleLogMessage(fill, {1000, 1000}, {300.7, 300.2}, VideoKernelSet::all()),
        "source=1000x1000 logical=150x150 drawable=300x300 backing_scale=2.00 source_rect=0,0,1000x1000 "
        "target=0,0,300x300 mode=stretch-fill scale_x=0.3000 scale_y=0.3000 filter=lanczos+luma-sharpen "
        "sharpness=0.23 contrast=1.01 crop=false");
}

}  // namespace kavro::test
