// The raster video pipeline's separable filters in fixed point: taps
// quantised from a filter step, and the row and column kernels (scalar, AVX2,
// and AVX-512 in two flavours of the multiply-add).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "video_receive/drawing/RasterFixedPoint.h"
#include "video_receive/drawing/VideoFilterMath.h"

namespace kavro::raster_detail {

// Folds the clamped indices of each output's taps together and quantises the
// weights so that each output's weights sum to exactly one.
FixedTaps quantiseTaps(const std::vector<FilterTaps>& taps, int inSize, bool mirror);
// The taps of a resampling step along one axis (made bottom-up for the vertical axis).
std::vector<FilterTaps> resampleAxisTaps(const platform::VideoFilterStep& step, int inSize, int outSize);

// Outputs begin…end one at a time.
void filterOutputs(const int16_t* in, int16_t* out, int begin, int end, const FixedTaps& taps);
void filterRowScalar(const int16_t* in, int16_t* out, int outWidth, const FixedTaps& taps);
void filterRowAVX2(const int16_t* in, int16_t* out, int outWidth, const FixedTaps& taps);
void filterColumnsScalar(const int16_t* const* rows, const int16_t* weights, int count, int16_t* out,
                         int width, int32_t* acc);
void filterColumnsAVX2(const int16_t* const* rows, const int16_t* weights, int count, int16_t* out, int width,
                       int32_t* acc);

// One flavour's 512-bit filters.
struct WideFilters {
    void (*rowWindowed)(const int16_t*, int, int16_t*, int, const FixedTaps&);
    int (*rowUniform)(const int16_t*, int16_t*, const FixedTaps&);
    void (*columns)(const int16_t* const*, const int16_t*, int, int16_t*, int, int32_t*);
    void (*columnsTwo)(const int16_t* const*, const int16_t*, const int16_t*, int, int16_t*, int16_t*, int,
                       int32_t*);
};
// With separate multiply and add, and with the fused dot product.
extern const WideFilters separateFilters;
extern const WideFilters fusedFilters;

// Which row and column code a draw runs: AVX2 rows, 512-bit rows, and which
// flavour of the 512-bit multiply-add.
struct RowCode {
    bool vectorRows = false;
    bool wideRows = false;
    const WideFilters* wide = &separateFilters;
};

// out[x][y] = in[y][x] for a block of `rows` × `columns` samples (8 × 8 at a time).
void transposeBlock(const int16_t* in, size_t inStride, int rows, int columns, int16_t* out,
                    size_t outStride);

// The weights of outputs y and y + 1 over the rows either uses (from y's
// first), zero where a row is not one of its taps: `weights` gets the span × 2
// of them, y's first. Returns the span.
int pairedRowWeights(const FixedTaps& taps, int y, std::vector<int16_t>& weights);

}  // namespace kavro::raster_detail
