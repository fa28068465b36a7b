// What the raster video pipeline's parts share: 16-bit fixed point (1.0 =
// 16384), the planes it works on and the fixed-point taps of its filters.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/VideoSurface.h"

namespace kavro::raster_detail {

using Kind = platform::VideoFilterStep::Kind;

inline constexpr int fixedShift = 14;
inline constexpr int fixedOne = 1 << fixedShift;
inline constexpr int fixedHalf = fixedOne / 2;
// Horizontal windows are padded to whole vector loads of this many taps.
inline constexpr int tapBlock = 16;

inline int16_t saturate16(int32_t value) {
    return static_cast<int16_t>(std::clamp(value, -32768, 32767));
}

inline int16_t toFixed(double value) {
    return saturate16(static_cast<int32_t>(std::lround(value * fixedOne)));
}

inline int clampIndex(int index, int size) {
    return std::clamp(index, 0, size - 1);
}

// Planes of 16-bit samples, row 0 at the top; rows padded so a window of
// tapBlock samples may start at any sample of a row.
struct Image16 {
    int width = 0;
    int height = 0;
    int planes = 0;
    size_t stride = 0;
    std::vector<int16_t> data;

    void reshape(int newWidth, int newHeight, int newPlanes) {
        width = newWidth;
        height = newHeight;
        planes = newPlanes;
        stride = (static_cast<size_t>(width) + 2 * tapBlock) & ~static_cast<size_t>(tapBlock - 1);
        const size_t size = stride * height * planes + tapBlock;
        if (data.size() < size) data.resize(size);
    }
    int16_t* row(int plane, int y) {
        return data.data() + (static_cast<size_t>(plane) * height + y) * stride;
    }
    const int16_t* row(int plane, int y) const {
        return data.data() + (static_cast<size_t>(plane) * height + y) * stride;
    }
};

// One axis of a separable filter in fixed point: for each output, the first
// input index and `count` weights (zero-padded; the window lies inside the input).
struct FixedTaps {
    int count = 0;
    std::vector<int32_t> first;
    std::vector<int16_t> weights;
    // The same for filtering a row 16 outputs at a time out of a window of 64
    // samples (when every block's taps fit in one): per block the window's first
    // sample, and per pair of taps each output's two sample places in the window
    // and their weights, interleaved.
    static inline constexpr int blockOutputs = 16;
    static inline constexpr int window = 64;
    int pairs = 0;
    std::vector<int32_t> windowStart;
    std::vector<int16_t> windowPlaces;
    std::vector<int16_t> windowWeights;
    // Blocks periodicBegin…periodicEnd have the places and weights of
    // periodicBegin (a resampling's interior, whose phases repeat every block):
    // those stay in registers across the run.
    int periodicBegin = 0;
    int periodicEnd = 0;
    // Outputs uniformBegin…uniformEnd share one set of weights (those of
    // uniformBegin) and start uniformOffset samples from their own index: a
    // plain convolution there (a blur's interior).
    int uniformBegin = 0;
    int uniformEnd = 0;
    int uniformOffset = 0;
};

}  // namespace kavro::raster_detail
