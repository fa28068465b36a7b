// Scaling through libyuv (bilinear); the RGB to YUV step is our own BT.709
// full-range kernel, since libyuv converts RGB only with the BT.601 matrices.
#include "platform/PixelConversion.h"

#include <libyuv/convert_argb.h>
#include <libyuv/planar_functions.h>
#include <libyuv/scale_argb.h>

#include <algorithm>
#include <vector>

namespace kavro::platform {

namespace {

// BT.709, full range, 16-bit fixed point: Y = 0.2126 R + 0.7152 G + 0.0722 B.
constexpr int yR = 13933, yG = 46871, yB = 4732;
constexpr int cbR = -7509, cbG = -25259, cbB = 32768;
constexpr int crR = 32768, crG = -29763, crB = -3005;

inline uint8_t clampByte(int value) {
    return static_cast<uint8_t>(value < 0 ? 0 : value > 255 ? 255 : value);
}

void lumaRow(const uint8_t* source, uint8_t* luma, int width) {
    for (int x = 0; x < width; ++x) {
        const int b = source[4 * x], g = source[4 * x + 1], r = source[4 * x + 2];
        luma[x] = static_cast<uint8_t>((yR * r + yG * g + yB * b + 32768) >> 16);
    }
}

// One chroma row from two source rows (the second may repeat the first); each
// chroma sample averages a 2x2 block, the last column repeats on odd widths.
void chromaRow(const uint8_t* row0, const uint8_t* row1, uint8_t* chroma, int width) {
    for (int x = 0; x < width; x += 2) {
        const int x1 = x + 1 < width ? x + 1 : x;
        const int b = row0[4 * x] + row0[4 * x1] + row1[4 * x] + row1[4 * x1];
        const int g = row0[4 * x + 1] + row0[4 * x1 + 1] + row1[4 * x + 1] + row1[4 * x1 + 1];
        const int r = row0[4 * x + 2] + row0[4 * x1 + 2] + row1[4 * x + 2] + row1[4 * x1 + 2];
        // Sums of four samples: shift by 2 more than the coefficients' 16 bits.
        chroma[x] = clampByte((cbR * r + cbG * g + cbB * b + (128 << 18) + (1 << 17)) >> 18);
        chroma[x + 1] = clampByte((crR * r + crG * g + crB * b + (128 << 18) + (1 << 17)) >> 18);
    }
}

void bgraToNV12(const uint8_t* source, size_t pitch, int width, int height, PixelBuffer& target) {
    uint8_t* luma = target.data(0);
    uint8_t* chroma = target.data(1);
    const size_t lumaPitch = target.pitch(0), chromaPitch = target.pitch(1);
    for (int y = 0; y < height; y += 2) {
        const uint8_t* row0 = source + static_cast<size_t>(y) * pitch;
        const uint8_t* row1 = y + 1 < height ? row0 + pitch : row0;
        lumaRow(row0, luma + static_cast<size_t>(y) * lumaPitch, width);
        if (y + 1 < height) lumaRow(row1, luma + static_cast<size_t>(y + 1) * lumaPitch, width);
        chromaRow(row0, row1, chroma + static_cast<size_t>(y / 2) * chromaPitch, width);
    }
}

void setOpaque(PixelBuffer& target) {
    for (int y = 0; y < target.height(); ++y) {
        auto* row = reinterpret_cast<uint32_t*>(target.data(0) + static_cast<size_t>(y) * target.pitch(0));
        for (int x = 0; x < target.width(); ++x) row[x] |= 0xFF000000u;
    }
}

bool copyOrScaleBGRA(const uint8_t* source, size_t pitch, int width, int height, uint8_t* target,
                     size_t targetPitch, int targetWidth, int targetHeight) {
    if (width == targetWidth && height == targetHeight) {
        return libyuv::ARGBCopy(source, static_cast<int>(pitch), target, static_cast<int>(targetPitch), width,
                                height) == 0;
    }
    return libyuv::ARGBScale(source, static_cast<int>(pitch), width, height, target,
                             static_cast<int>(targetPitch), targetWidth, targetHeight,
                             libyuv::kFilterBilinear) == 0;
}

}  // namespace

struct ScreenImageConverter::State {
    std::vector<uint8_t> scaled;  // the scaled BGRX image before the NV12 step
};

ScreenImageConverter::ScreenImageConverter() : state_(std::make_unique<State>()) {}
ScreenImageConverter::~ScreenImageConverter() = default;

bool ScreenImageConverter::convert(const uint8_t* source, size_t sourcePitch, int sourceWidth,
                                   int sourceHeight, PixelBuffer& target) {
    if (!source || sourceWidth < 1 || sourceHeight < 1 || target.width() < 1 || target.height() < 1)
        return false;
    if (sourcePitch < static_cast<size_t>(sourceWidth) * 4) return false;
    if (target.format() == PixelFormat::bgra) {
        if (!copyOrScaleBGRA(source, sourcePitch, sourceWidth, sourceHeight, target.data(0), target.pitch(0),
                             target.width(), target.height())) {
            return false;
        }
        setOpaque(target);
        return true;
    }
    const uint8_t* image = source;
    size_t pitch = sourcePitch;
    if (sourceWidth != target.width() || sourceHeight != target.height()) {
        pitch = static_cast<size_t>(target.width()) * 4;
        state_->scaled.resize(pitch * static_cast<size_t>(target.height()));
        if (!copyOrScaleBGRA(source, sourcePitch, sourceWidth, sourceHeight, state_->scaled.data(), pitch,
                             target.width(), target.height())) {
            return false;
        }
        image = state_->scaled.data();
    }
    bgraToNV12(image, pitch, target.width(), target.height(), target);
    target.colorRange = ColorRange::full;
    target.colorMatrix = ColorMatrix::bt709;
    return true;
}

PixelBufferRef scaledBGRACopy(const PixelBuffer& image, int width, int height) {
    if (image.format() != PixelFormat::bgra || width < 1 || height < 1 || image.width() < 1 ||
        image.height() < 1) {
        return nullptr;
    }
    auto target = PixelBuffer::make(PixelFormat::bgra, width, height);
    if (!copyOrScaleBGRA(image.data(0), image.pitch(0), image.width(), image.height(), target->data(0),
                         target->pitch(0), width, height)) {
        return nullptr;
    }
    return target;
}

}  // namespace kavro::platform
