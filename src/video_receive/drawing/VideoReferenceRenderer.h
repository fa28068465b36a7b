// The CPU reference of the video surface: every filter step and the whole draw
// of a request, written plainly in double precision. Tests check kernel
// properties on it and compare the GL surface against it; pure functions,
// callable from any thread.
#pragma once

#include <cstdint>
#include <vector>

#include "model/Geometry.h"
#include "model/PixelBuffer.h"
#include "platform/VideoSurface.h"

namespace kavro {

// RGB floats in working-space values, unclamped; row 0 is the bottom row.
struct ReferenceImage {
    int width = 0;
    int height = 0;
    std::vector<float> rgb;

    static ReferenceImage filled(int width, int height, float r, float g, float b);
    float* pixel(int x, int y) { return &rgb[(static_cast<size_t>(y) * width + x) * 3]; }
    const float* pixel(int x, int y) const { return &rgb[(static_cast<size_t>(y) * width + x) * 3]; }
};

// 8-bit RGBA with row 0 at the top, as a screen grab reads.
struct Rgba8Image {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgba;

    const uint8_t* pixel(int x, int yFromTop) const {
        return &rgba[(static_cast<size_t>(yFromTop) * width + x) * 4];
    }
};

// The visible part of the buffer (origin bottom-left) as clamped RGB: NV12 with
// the buffer's range and matrix and bilinear, centre-sited chroma. Decoded to
// linear light when `linear`.
ReferenceImage referenceSourceImage(const PixelBuffer& buffer, const Rect& visibleSourceRect, bool linear);
ReferenceImage applyReferenceStep(const ReferenceImage& image, const platform::VideoFilterStep& step);
// Black drawable, the filtered picture at the destination's origin, encoded to sRGB when linear.
Rgba8Image renderReference(const platform::VideoDrawRequest& request);

}  // namespace kavro
