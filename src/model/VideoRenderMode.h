// The 37 ways of fitting the remote picture into the video view: one pixel for
// pixel, one aspect crop, and 35 stretches with different filters. A mode's raw
// text is its identity; labels, menu titles and descriptions are what the mode menu shows.
#pragma once

#include <array>
#include <string_view>

#include "model/EnumTraits.h"

namespace kavro {

enum class VideoRenderMode {
    originalSize,
    stretchFill,
    stretchLanczosClean,
    stretchSmooth,
    stretchNearest,
    aspectCropFill,
    stretchMultiPassLanczos,
    stretchMultiPassSharp,
    stretchBicubicCatmullRom,
    stretchBicubicMitchell,
    stretchArea2,
    stretchArea4,
    stretchArea2Sharp,
    stretchGammaLanczos,
    stretchGammaLanczosSharp,
    stretchBicubicHermite,
    stretchBicubicBSpline,
    stretchArea4Sharp,
    stretchIntegerBoxLanczos,
    stretchIntegerBoxSharp,
    stretchPixelCenterLinear,
    stretchDefringeWeak,
    stretchDefringeStrong,
    stretchGrayscaleSharp,
    stretchAdaptiveDesktop,
    stretchContrast108,
    stretchContrast115,
    stretchContrast125,
    stretchBlackLevel,
    stretchWhiteBlackExpand,
    stretchSCurveSoft,
    stretchSCurveStrong,
    stretchLimitedToFull,
    stretchLocalContrast,
    stretchDesktopHighContrast,
    stretchDirectSRGB,
    stretchDirectSRGBContrast,
};

template <>
struct EnumTraits<VideoRenderMode> {
    static constexpr auto rawValues = enumTable<VideoRenderMode, std::string_view>({
        "original-size",
        "stretch-fill",
        "stretch-lanczos-clean",
        "stretch-smooth",
        "stretch-nearest",
        "aspect-crop-fill",
        "stretch-multipass-lanczos",
        "stretch-multipass-sharp",
        "stretch-bicubic-catmull-rom",
        "stretch-bicubic-mitchell",
        "stretch-area-2x2",
        "stretch-area-4x4",
        "stretch-area-2x2-sharp",
        "stretch-gamma-lanczos",
        "stretch-gamma-lanczos-sharp",
        "stretch-bicubic-hermite",
        "stretch-bicubic-bspline",
        "stretch-area-4x4-sharp",
        "stretch-integer-box-lanczos",
        "stretch-integer-box-sharp",
        "stretch-pixel-center-linear",
        "stretch-defringe-weak",
        "stretch-defringe-strong",
        "stretch-grayscale-sharp",
        "stretch-adaptive-desktop",
        "stretch-contrast-108",
        "stretch-contrast-115",
        "stretch-contrast-125",
        "stretch-black-level",
        "stretch-white-black-expand",
        "stretch-s-curve-soft",
        "stretch-s-curve-strong",
        "stretch-limited-to-full",
        "stretch-local-contrast",
        "stretch-desktop-high-contrast",
        "stretch-direct-srgb",
        "stretch-direct-srgb-contrast",
    });
};

// Every mode in declaration order (the order of the mode menu).
const std::array<VideoRenderMode, enumCaseCount<VideoRenderMode>>& allVideoRenderModes();
std::string_view shortLabel(VideoRenderMode mode);
std::string_view menuTitle(VideoRenderMode mode);
// The one-line description under the menu title.
std::string_view detail(VideoRenderMode mode);

}  // namespace kavro
