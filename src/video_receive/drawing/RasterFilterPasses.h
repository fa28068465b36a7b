// The raster pipeline's separable filters over every plane of an Image16,
// split into row bands: one axis at a time, both through a scratch image the
// cheaper way round, and the single rows and row pairs that passes fused into
// other work are made of. Runs the row code it was given; one pass at a time.
#pragma once

#include <cstdint>
#include <vector>

#include "video_receive/drawing/RasterFilterKernels.h"
#include "video_receive/drawing/RasterFixedPoint.h"
#include "video_receive/drawing/RowBandWorkers.h"

namespace kavro::raster_detail {

class RasterFilterPasses {
  public:
    RasterFilterPasses(RowBandWorkers& workers, const RowCode& code);

    // Rows filtered one at a time with 512-bit registers, where the taps allow
    // it; other taps need the transposed blocks of a whole-image pass.
    bool rowByRow(const FixedTaps& taps) const;
    // One row across, with 512-bit registers (for taps that pass rowByRow).
    void filterOneRow(const int16_t* in, int inWidth, int16_t* out, int outWidth,
                      const FixedTaps& taps) const;
    // Down `rows`, with the weights of one output row.
    void filterColumns(const int16_t* const* rows, const int16_t* weights, int count, int16_t* out, int width,
                       int32_t* acc) const;
    // Output row y of a vertical pass over one plane of `in`.
    void columnRow(const Image16& in, int plane, int y, const FixedTaps& taps, int16_t* out,
                   std::vector<const int16_t*>& rows, int32_t* acc) const;
    // Output rows y and y + 1 of the same, over the rows either uses, with 512-bit columns.
    void columnRowPair(const Image16& in, int plane, int y, const FixedTaps& taps, int16_t* out,
                       int16_t* nextOut, std::vector<const int16_t*>& rows, std::vector<int16_t>& weights,
                       int32_t* acc) const;

    // One axis, every plane; `out` is shaped already.
    void horizontal(const Image16& in, Image16& out, const FixedTaps& taps) const;
    void vertical(const Image16& in, Image16& out, const FixedTaps& taps) const;
    // Both axes through `mid`; the horizontal pass costs the most per sample,
    // so it runs on the fewer rows.
    void separable(const Image16& in, Image16& out, const FixedTaps& horizontal, const FixedTaps& vertical,
                   Image16& mid) const;

  private:
    using FilterRow = void (*)(const int16_t*, int16_t*, int, const FixedTaps&);
    using FilterColumns = void (*)(const int16_t* const*, const int16_t*, int, int16_t*, int, int32_t*);

    RowBandWorkers& workers_;
    RowCode code_;
    FilterRow filterRow_;
    FilterColumns filterColumns_;
};

}  // namespace kavro::raster_detail
