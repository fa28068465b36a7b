#include "video_receive/VideoRenderModeFilters.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "base/Text.h"
#include "runtime/Logger.h"

namespace kavro {

using platform::VideoFilterStep;
using platform::VideoKernel;
using Kind = platform::VideoFilterStep::Kind;

namespace {

void warnOnce(bool& flag, const char* tag, const char* message) {
    if (flag) return;
    flag = true;
    logMessage("WARN", tag, message);
}

int halfSize(int size) {
    return std::max(static_cast<int>(std::floor(size * 0.5)), 1);
}

int planWidth(const Rect& rect) {
    return static_cast<int>(rect.width);
}
int planHeight(const Rect& rect) {
    return static_cast<int>(rect.height);
}

// Largest k ≤ 4 with D × f ≤ V × 0.5^k on both axes, testing k = 1, 2, … in turn.
int halvingCount(const VideoScalePlan& plan, double factor) {
    const Size visible = plan.visibleSourceRect.size();
    const Size destination = plan.destinationRect.size();
    int count = 0;
    double fraction = 1.0;
    for (int k = 1; k <= 4; ++k) {
        fraction *= 0.5;
        if (destination.width * factor <= visible.width * fraction &&
            destination.height * factor <= visible.height * fraction) {
            count = k;
        } else {
            break;
        }
    }
    return count;
}

std::string whole(double value) {
    return std::to_string(static_cast<int64_t>(value));
}

}  // namespace

VideoFilterChain::VideoFilterChain(int width, int height, platform::VideoKernelSet kernels,
                                   VideoRenderFallbackFlags& flags)
    : width_(width), height_(height), kernels_(kernels), flags_(flags) {}

void VideoFilterChain::resample(Kind kind, int width, int height) {
    add(VideoFilterStep::resample(kind, width, height));
    width_ = width;
    height_ = height;
}

void VideoFilterChain::lanczosScale(int width, int height) {
    resample(Kind::lanczos, width, height);
}

void VideoFilterChain::multipassLanczosScale(int width, int height) {
    for (int i = 0; i < 4; ++i) {
        if (!(width * 1.1 <= width_ * 0.5 && height * 1.1 <= height_ * 0.5)) break;
        resample(Kind::lanczos, halfSize(width_), halfSize(height_));
    }
    lanczosScale(width, height);
}

void VideoFilterChain::integerBoxLanczosScale(int width, int height) {
    for (int i = 0; i < 4; ++i) {
        if (!(width * 1.2 <= width_ * 0.5 && height * 1.2 <= height_ * 0.5)) break;
        areaScale(4, halfSize(width_), halfSize(height_));
    }
    lanczosScale(width, height);
}

void VideoFilterChain::areaScale(int taps, int width, int height) {
    const bool small = taps < 16;
    if (kernels_.has(small ? VideoKernel::area2 : VideoKernel::area4)) {
        resample(small ? Kind::area2 : Kind::area4, width, height);
        return;
    }
    warnOnce(flags_.areaKernelFallbackLogged, "VIDEO][RENDER][AREA",
             "custom area kernel unavailable; fallback=lanczos");
    lanczosScale(width, height);
}

void VideoFilterChain::nearestNeighborScale(int width, int height, double sx, double sy) {
    if (kernels_.has(VideoKernel::nearestNeighbor)) {
        resample(Kind::nearestNeighbor, width, height);
        return;
    }
    warnOnce(flags_.nearestKernelFallbackLogged, "VIDEO][RENDER][NEAREST",
             "custom nearest kernel unavailable; fallback=affine-smooth");
    affineScale(sx, sy);
}

void VideoFilterChain::pixelCenterLinearScale(int width, int height, double sx, double sy) {
    if (kernels_.has(VideoKernel::pixelCenterLinear)) {
        resample(Kind::pixelCenterLinear, width, height);
        return;
    }
    warnOnce(flags_.pixelCenterFallbackLogged, "VIDEO][RENDER][PIXEL_CENTER",
             "custom pixel-center kernel unavailable; fallback=affine-smooth");
    affineScale(sx, sy);
}

void VideoFilterChain::affineScale(double sx, double sy) {
    resample(Kind::affineSmooth, std::max(static_cast<int>(std::lround(width_ * sx)), 1),
             std::max(static_cast<int>(std::lround(height_ * sy)), 1));
}

void VideoFilterChain::bicubicScale(int width, int height, double sx, double sy, double B, double C) {
    if (!kernels_.has(VideoKernel::bicubic)) {
        warnOnce(flags_.bicubicFallbackLogged, "VIDEO][RENDER][BICUBIC",
                 "CIBicubicScaleTransform unavailable; fallback=multipass-lanczos");
        multipassLanczosScale(width, height);
        return;
    }
    add(VideoFilterStep::bicubic(width, height, B, C));
    width_ = width;
    height_ = height;
}

void VideoFilterChain::gammaSpaceLanczosScale(int width, int height) {
    add(VideoFilterStep::point(Kind::linearToSRGB));
    lanczosScale(width, height);
    add(VideoFilterStep::point(Kind::sRGBToLinear));
}

void VideoFilterChain::defringe(double amount) {
    if (!kernels_.has(VideoKernel::defringe)) {
        warnOnce(flags_.defringeFallbackLogged, "VIDEO][RENDER][DEFRINGE",
                 "custom defringe kernel unavailable; fallback=no-defringe");
        return;
    }
    add(VideoFilterStep::point(Kind::defringe, amount));
}

void VideoFilterChain::unsharpMask(double intensity) {
    if (!(intensity > 0.0001)) return;
    add(VideoFilterStep::point(Kind::unsharpMask, 0.65, intensity));
}

void VideoFilterChain::localContrast(double radius, double intensity) {
    add(VideoFilterStep::point(Kind::unsharpMask, radius, intensity));
}

void VideoFilterChain::colorGainBias(double gain, double bias) {
    add(VideoFilterStep::point(Kind::gainBias, gain, bias));
}

void VideoFilterChain::sCurve(bool strong) {
    add(VideoFilterStep::toneCurve({0.0, strong ? 0.155 : 0.205, 0.5, strong ? 0.845 : 0.795, 1.0}));
}

void VideoFilterChain::saturation(double value) {
    add(VideoFilterStep::point(Kind::saturation, value));
}
void VideoFilterChain::contrast(double value) {
    add(VideoFilterStep::point(Kind::contrast, value));
}
void VideoFilterChain::sharpenLuminance(double sharpness) {
    add(VideoFilterStep::point(Kind::sharpenLuminance, sharpness));
}

bool isIdentityScale(const VideoScalePlan& plan) {
    return std::fabs(plan.scaleX - 1) < 0.0001 && std::fabs(plan.scaleY - 1) < 0.0001;
}

double minimumScale(const VideoScalePlan& plan) {
    return std::min(plan.scaleX, plan.scaleY);
}

bool usesLinearWorkingSpace(VideoRenderMode mode) {
    return mode != VideoRenderMode::stretchDirectSRGB && mode != VideoRenderMode::stretchDirectSRGBContrast;
}

platform::VideoDrawRequest makeDrawRequest(const VideoScalePlan& plan, PixelBufferRef pixelBuffer,
                                           int drawableWidth, int drawableHeight,
                                           platform::VideoKernelSet kernels,
                                           VideoRenderFallbackFlags& flags) {
    platform::VideoDrawRequest request;
    request.pixelBuffer = std::move(pixelBuffer);
    request.visibleSourceRect = plan.visibleSourceRect;
    request.destinationRect = plan.destinationRect;
    request.steps = applyModeFilter(plan, plan.mode, kernels, flags);
    request.linearWorkingSpace = usesLinearWorkingSpace(plan.mode);
    request.drawableWidth = drawableWidth;
    request.drawableHeight = drawableHeight;
    return request;
}

std::vector<VideoFilterStep> applyModeFilter(const VideoScalePlan& plan, VideoRenderMode mode,
                                             platform::VideoKernelSet kernels,
                                             VideoRenderFallbackFlags& flags) {
    VideoFilterChain chain(planWidth(plan.visibleSourceRect), planHeight(plan.visibleSourceRect), kernels,
                           flags);
    if (isIdentityScale(plan)) return {};
    const int W = planWidth(plan.destinationRect);
    const int H = planHeight(plan.destinationRect);
    const double sx = plan.scaleX;
    const double sy = plan.scaleY;
    const double m = minimumScale(plan);
    using M = VideoRenderMode;
    switch (mode) {
        case M::originalSize:
            break;
        case M::stretchFill: {
            chain.lanczosScale(W, H);
            const double s = sharpnessAmount(mode, m);
            if (s > 0.0001) chain.sharpenLuminance(s);
            if (m < 0.5) {
                const double c = std::min(1 + 0.06 * (0.5 - std::max(m, 0.0)), 1.03);
                if (c > 1.0001) chain.contrast(c);
            }
            break;
        }
        case M::stretchLanczosClean:
        case M::aspectCropFill:
        case M::stretchDirectSRGB:
            chain.lanczosScale(W, H);
            break;
        case M::stretchSmooth:
            chain.affineScale(sx, sy);
            break;
        case M::stretchNearest:
            chain.nearestNeighborScale(W, H, sx, sy);
            break;
        case M::stretchMultiPassLanczos:
            chain.multipassLanczosScale(W, H);
            break;
        case M::stretchMultiPassSharp:
            chain.multipassLanczosScale(W, H);
            chain.unsharpMask(0.22);
            break;
        case M::stretchBicubicCatmullRom:
            chain.bicubicScale(W, H, sx, sy, 0, 0.5);
            break;
        case M::stretchBicubicMitchell:
            chain.bicubicScale(W, H, sx, sy, 1.0 / 3.0, 1.0 / 3.0);
            break;
        case M::stretchBicubicHermite:
            chain.bicubicScale(W, H, sx, sy, 0, 0);
            break;
        case M::stretchBicubicBSpline:
            chain.bicubicScale(W, H, sx, sy, 1, 0);
            break;
        case M::stretchArea2:
            chain.areaScale(4, W, H);
            break;
        case M::stretchArea4:
            chain.areaScale(16, W, H);
            break;
        case M::stretchArea2Sharp:
            chain.areaScale(4, W, H);
            chain.unsharpMask(0.18);
            break;
        case M::stretchArea4Sharp:
            chain.areaScale(16, W, H);
            chain.unsharpMask(0.2);
            break;
        case M::stretchGammaLanczos:
            chain.gammaSpaceLanczosScale(W, H);
            break;
        case M::stretchGammaLanczosSharp:
            chain.gammaSpaceLanczosScale(W, H);
            chain.unsharpMask(0.14);
            break;
        case M::stretchIntegerBoxLanczos:
            chain.integerBoxLanczosScale(W, H);
            break;
        case M::stretchIntegerBoxSharp:
            chain.integerBoxLanczosScale(W, H);
            chain.unsharpMask(0.16);
            break;
        case M::stretchPixelCenterLinear:
            chain.pixelCenterLinearScale(W, H, sx, sy);
            break;
        case M::stretchDefringeWeak:
            chain.lanczosScale(W, H);
            chain.defringe(0.45);
            break;
        case M::stretchDefringeStrong:
            chain.lanczosScale(W, H);
            chain.defringe(0.82);
            break;
        case M::stretchGrayscaleSharp:
            chain.saturation(0);
            chain.lanczosScale(W, H);
            chain.unsharpMask(0.15);
            break;
        case M::stretchAdaptiveDesktop: {
            const bool deep = m < 0.45;
            if (deep) {
                chain.integerBoxLanczosScale(W, H);
            } else {
                chain.gammaSpaceLanczosScale(W, H);
            }
            chain.defringe(0.38);
            chain.unsharpMask(deep ? 0.16 : 0.1);
            break;
        }
        case M::stretchContrast108:
        case M::stretchContrast115:
        case M::stretchContrast125:
        case M::stretchDirectSRGBContrast:
            chain.lanczosScale(W, H);
            chain.contrast(logContrast(mode, m));
            break;
        case M::stretchBlackLevel:
            chain.lanczosScale(W, H);
            chain.colorGainBias(1.055, -0.035);
            break;
        case M::stretchWhiteBlackExpand:
            chain.lanczosScale(W, H);
            chain.colorGainBias(1.12, -0.06);
            break;
        case M::stretchSCurveSoft:
            chain.lanczosScale(W, H);
            chain.sCurve(false);
            break;
        case M::stretchSCurveStrong:
            chain.lanczosScale(W, H);
            chain.sCurve(true);
            break;
        case M::stretchLimitedToFull:
            chain.lanczosScale(W, H);
            chain.colorGainBias(255.0 / 219.0, -16.0 / 219.0);
            break;
        case M::stretchLocalContrast:
            chain.lanczosScale(W, H);
            chain.localContrast(3.5, 0.55);
            break;
        case M::stretchDesktopHighContrast:
            chain.integerBoxLanczosScale(W, H);
            chain.sCurve(false);
            chain.localContrast(2.8, 0.42);
            chain.unsharpMask(0.12);
            break;
    }
    return chain.takeSteps();
}

double sharpnessAmount(VideoRenderMode mode, double m) {
    using M = VideoRenderMode;
    switch (mode) {
        case M::stretchFill:
            if (std::isnan(m)) return 0;
            if (m >= 0.9) return 0;
            if (m >= 0.75) return (0.9 - m) / 0.15 * 0.08;
            if (m >= 0.5) return (0.75 - m) * 4 * 0.07 + 0.08;
            return std::min((0.5 - std::max(m, 0.0)) * 0.4 + 0.15, 0.35);
        case M::stretchMultiPassSharp:
            return 0.22;
        case M::stretchArea2Sharp:
            return 0.18;
        case M::stretchGammaLanczosSharp:
            return 0.14;
        case M::stretchArea4Sharp:
            return 0.2;
        case M::stretchIntegerBoxSharp:
            return 0.16;
        case M::stretchGrayscaleSharp:
            return 0.15;
        case M::stretchAdaptiveDesktop:
            return m < 0.45 ? 0.16 : 0.1;
        default:
            return 0;
    }
}

double logContrast(VideoRenderMode mode, double m) {
    using M = VideoRenderMode;
    switch (mode) {
        case M::stretchFill:
            return m < 0.5 ? std::min(1 + 0.06 * (0.5 - std::max(m, 0.0)), 1.03) : 1.0;
        case M::stretchContrast108:
            return 1.08;
        case M::stretchContrast115:
            return 1.15;
        case M::stretchContrast125:
            return 1.25;
        case M::stretchDirectSRGBContrast:
            return 1.12;
        default:
            return 1.0;
    }
}

int multipassHalvingCount(const VideoScalePlan& plan) {
    return halvingCount(plan, 1.1);
}
int integerBoxHalvingCount(const VideoScalePlan& plan) {
    return halvingCount(plan, 1.2);
}

std::string filterName(VideoRenderMode mode, const VideoScalePlan& plan, double sharpness,
                       platform::VideoKernelSet kernels) {
    if (isIdentityScale(plan)) return "none-identity";
    auto withKernel = [&](VideoKernel kernel, const char* present, const char* absent) -> std::string {
        return kernels.has(kernel) ? present : absent;
    };
    using M = VideoRenderMode;
    switch (mode) {
        case M::originalSize:
            return "none-identity";
        case M::stretchFill:
            return sharpness > 0 ? "lanczos+luma-sharpen" : "lanczos";
        case M::stretchLanczosClean:
            return "lanczos-no-sharpen";
        case M::stretchSmooth:
            return "affine-smooth";
        case M::stretchNearest:
            return withKernel(VideoKernel::nearestNeighbor, "nearest-neighbor", "nearest-fallback-affine");
        case M::aspectCropFill:
            return "aspect-crop+lanczos";
        case M::stretchMultiPassLanczos:
            return "multipass-lanczos-" + std::to_string(multipassHalvingCount(plan)) + "x0.5+final";
        case M::stretchMultiPassSharp:
            return "multipass-lanczos-" + std::to_string(multipassHalvingCount(plan)) + "x0.5+final+unsharp";
        case M::stretchBicubicCatmullRom:
            return "bicubic-catmull-rom-b0-c0.5";
        case M::stretchBicubicMitchell:
            return "bicubic-mitchell-b0.333-c0.333";
        case M::stretchArea2:
            return withKernel(VideoKernel::area2, "area-footprint-2x2", "area2-fallback-multipass");
        case M::stretchArea4:
            return withKernel(VideoKernel::area4, "area-footprint-4x4", "area4-fallback-multipass");
        case M::stretchArea2Sharp:
            return withKernel(VideoKernel::area2, "area-footprint-2x2+unsharp",
                              "area2-fallback-lanczos+unsharp");
        case M::stretchGammaLanczos:
            return "gamma-space-lanczos";
        case M::stretchGammaLanczosSharp:
            return "gamma-space-lanczos+unsharp";
        case M::stretchBicubicHermite:
            return "bicubic-hermite-b0-c0";
        case M::stretchBicubicBSpline:
            return "bicubic-bspline-b1-c0";
        case M::stretchArea4Sharp:
            return withKernel(VideoKernel::area4, "area-footprint-4x4+unsharp",
                              "area4-fallback-lanczos+unsharp");
        case M::stretchIntegerBoxLanczos:
            return "integer-box-" + std::to_string(integerBoxHalvingCount(plan)) + "x0.5+lanczos-final";
        case M::stretchIntegerBoxSharp:
            return "integer-box-" + std::to_string(integerBoxHalvingCount(plan)) +
                   "x0.5+lanczos-final+unsharp";
        case M::stretchPixelCenterLinear:
            return withKernel(VideoKernel::pixelCenterLinear, "pixel-center-bilinear",
                              "pixel-center-fallback-affine");
        case M::stretchDefringeWeak:
            return withKernel(VideoKernel::defringe, "lanczos+defringe-weak", "lanczos-defringe-unavailable");
        case M::stretchDefringeStrong:
            return withKernel(VideoKernel::defringe, "lanczos+defringe-strong",
                              "lanczos-defringe-unavailable");
        case M::stretchGrayscaleSharp:
            return "grayscale+lanczos+unsharp";
        case M::stretchAdaptiveDesktop:
            return minimumScale(plan) < 0.45 ? "adaptive-integer-box+defringe+unsharp"
                                             : "adaptive-gamma-lanczos+defringe+unsharp";
        case M::stretchContrast108:
            return "lanczos+global-contrast-1.08";
        case M::stretchContrast115:
            return "lanczos+global-contrast-1.15";
        case M::stretchContrast125:
            return "lanczos+global-contrast-1.25";
        case M::stretchBlackLevel:
            return "lanczos+black-level-gain1.055-bias-0.035";
        case M::stretchWhiteBlackExpand:
            return "lanczos+endpoint-expand-gain1.12-bias-0.06";
        case M::stretchSCurveSoft:
            return "lanczos+s-curve-soft";
        case M::stretchSCurveStrong:
            return "lanczos+s-curve-strong";
        case M::stretchLimitedToFull:
            return "lanczos+range-16-235-to-0-255";
        case M::stretchLocalContrast:
            return "lanczos+local-contrast-r3.5-i0.55";
        case M::stretchDesktopHighContrast:
            return "integer-box+lanczos+s-curve+local-contrast+unsharp";
        case M::stretchDirectSRGB:
            return "lanczos+direct-srgb-no-working-space";
        case M::stretchDirectSRGBContrast:
            return "lanczos+direct-srgb+contrast-1.12";
    }
    return "none-identity";
}

std::string scaleLogSignature(const VideoScalePlan& plan, Size source, Size drawable) {
    const Rect& v = plan.visibleSourceRect;
    const Rect& d = plan.destinationRect;
    return rawString(plan.mode) + ":" + whole(source.width) + "x" + whole(source.height) + "->" +
           whole(drawable.width) + "x" + whole(drawable.height) + ":src=" + whole(v.x) + "," + whole(v.y) +
           "," + whole(v.width) + "," + whole(v.height) + ":dst=" + whole(d.x) + "," + whole(d.y) + "," +
           whole(d.width) + "," + whole(d.height) + ":backing=" + shortestDecimal(plan.backingScaleFactor);
}

std::string scaleLogMessage(const VideoScalePlan& plan, Size source, Size drawable,
                            platform::VideoKernelSet kernels) {
    const double m = minimumScale(plan);
    const double sharpness = sharpnessAmount(plan.mode, m);
    const double contrast = logContrast(plan.mode, m);
    const Rect& v = plan.visibleSourceRect;
    const Rect& d = plan.destinationRect;
    const bool crop = std::fabs(v.width - source.width) > 0.5 || std::fabs(v.height - source.height) > 0.5;
    return "source=" + whole(source.width) + "x" + whole(source.height) +
           " logical=" + whole(plan.logicalSurfaceSize.width) + "x" + whole(plan.logicalSurfaceSize.height) +
           " drawable=" + whole(drawable.width) + "x" + whole(drawable.height) +
           " backing_scale=" + formatFixed(plan.backingScaleFactor, 2) + " source_rect=" + whole(v.x) + "," +
           whole(v.y) + "," + whole(v.width) + "x" + whole(v.height) + " target=" + whole(d.x) + "," +
           whole(d.y) + "," + whole(d.width) + "x" + whole(d.height) + " mode=" + rawString(plan.mode) +
           " scale_x=" + formatFixed(plan.scaleX, 4) + " scale_y=" + formatFixed(plan.scaleY, 4) +
           " filter=" + filterName(plan.mode, plan, sharpness, kernels) +
           " sharpness=" + formatFixed(sharpness, 2) + " contrast=" + formatFixed(contrast, 2) +
           " crop=" + (crop ? "true" : "false");
}

}  // namespace kavro
