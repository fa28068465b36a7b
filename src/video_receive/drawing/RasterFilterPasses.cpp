#include "video_receive/drawing/RasterFilterPasses.h"

#include <algorithm>

namespace kavro::raster_detail {

RasterFilterPasses::RasterFilterPasses(RowBandWorkers& workers, const RowCode& code)
    : workers_(workers),
      code_(code),
      filterRow_(code.vectorRows ? filterRowAVX2 : filterRowScalar),
      filterColumns_(!code.vectorRows ? filterColumnsScalar
                     : code.wideRows  ? code.wide->columns
                                      : filterColumnsAVX2) {}

bool RasterFilterPasses::rowByRow(const FixedTaps& taps) const {
    return code_.wideRows && (taps.uniformEnd > taps.uniformBegin || taps.pairs > 0);
}

void RasterFilterPasses::filterOneRow(const int16_t* in, int inWidth, int16_t* out, int outWidth,
                                      const FixedTaps& taps) const {
    if (taps.uniformEnd > taps.uniformBegin) {
        filterOutputs(in, out, 0, taps.uniformBegin, taps);
        filterOutputs(in, out, code_.wide->rowUniform(in, out, taps), outWidth, taps);
    } else {
        code_.wide->rowWindowed(in, inWidth, out, outWidth, taps);
    }
}

void RasterFilterPasses::filterColumns(const int16_t* const* rows, const int16_t* weights, int count,
                                       int16_t* out, int width, int32_t* acc) const {
    filterColumns_(rows, weights, count, out, width, acc);
}

void RasterFilterPasses::columnRow(const Image16& in, int plane, int y, const FixedTaps& taps, int16_t* out,
                                   std::vector<const int16_t*>& rows, int32_t* acc) const {
    const int first = taps.first[y];
    for (int k = 0; k < taps.count; ++k) rows[k] = in.row(plane, std::min(first + k, in.height - 1));
    filterColumns_(rows.data(), &taps.weights[static_cast<size_t>(y) * taps.count], taps.count, out, in.width,
                   acc);
}

void RasterFilterPasses::columnRowPair(const Image16& in, int plane, int y, const FixedTaps& taps,
                                       int16_t* out, int16_t* nextOut, std::vector<const int16_t*>& rows,
                                       std::vector<int16_t>& weights, int32_t* acc) const {
    const int span = pairedRowWeights(taps, y, weights);
    const int first = taps.first[y];
    rows.resize(span);
    for (int k = 0; k < span; ++k) rows[k] = in.row(plane, std::min(first + k, in.height - 1));
    code_.wide->columnsTwo(rows.data(), weights.data(), weights.data() + span, span, out, nextOut, in.width,
                           acc);
}

// Rows go one at a time where rowByRow allows; otherwise, with vector rows,
// blocks of 64 (then 16) rows are turned on their side so the taps run down
// columns, two at a time per multiply-add, as in the vertical pass; rows left
// over are filtered one by one.
void RasterFilterPasses::horizontal(const Image16& in, Image16& out, const FixedTaps& taps) const {
    if (rowByRow(taps)) {
        workers_.run(in.height * in.planes, [&](int begin, int end) {
            for (int r = begin; r < end; ++r)
                filterOneRow(in.row(r / in.height, r % in.height), in.width,
                             out.row(r / in.height, r % in.height), out.width, taps);
        });
        return;
    }
    struct Block {
        int plane, y, rows;
    };
    std::vector<Block> blocks;
    for (int plane = 0; plane < in.planes; ++plane) {
        int y = 0;
        if (code_.vectorRows) {
            for (int size : {64, 16}) {
                for (; y + size <= in.height; y += size) blocks.push_back({plane, y, size});
            }
        }
        for (; y < in.height; ++y) blocks.push_back({plane, y, 1});
    }
    workers_.run(static_cast<int>(blocks.size()), [&](int begin, int end) {
        // Kept per thread: fresh blocks this large would be new pages every frame.
        thread_local std::vector<int16_t> turned;
        thread_local std::vector<int16_t> filtered;
        std::vector<const int16_t*> rows(taps.count);
        int32_t acc[64];
        for (int i = begin; i < end; ++i) {
            const Block& block = blocks[i];
            if (block.rows == 1) {
                filterRow_(in.row(block.plane, block.y), out.row(block.plane, block.y), out.width, taps);
                continue;
            }
            const int n = block.rows;
            turned.resize(static_cast<size_t>(in.width) * n);
            filtered.resize(static_cast<size_t>(out.width) * n);
            transposeBlock(in.row(block.plane, block.y), in.stride, n, in.width, turned.data(), n);
            for (int x = 0; x < out.width; ++x) {
                for (int k = 0; k < taps.count; ++k)
                    rows[k] = turned.data() + std::min(taps.first[x] + k, in.width - 1) * n;
                filterColumns_(rows.data(), &taps.weights[static_cast<size_t>(x) * taps.count], taps.count,
                               filtered.data() + x * n, n, acc);
            }
            transposeBlock(filtered.data(), n, out.width, n, out.row(block.plane, block.y), out.stride);
        }
    });
}

void RasterFilterPasses::vertical(const Image16& in, Image16& out, const FixedTaps& taps) const {
    workers_.run(out.height * out.planes, [&](int begin, int end) {
        thread_local std::vector<int32_t> acc;
        acc.resize(out.width);
        std::vector<const int16_t*> rows(taps.count);
        for (int r = begin; r < end; ++r)
            columnRow(in, r / out.height, r % out.height, taps, out.row(r / out.height, r % out.height), rows,
                      acc.data());
    });
}

void RasterFilterPasses::separable(const Image16& in, Image16& out, const FixedTaps& horizontalTaps,
                                   const FixedTaps& verticalTaps, Image16& mid) const {
    if (out.height < in.height) {
        mid.reshape(in.width, out.height, in.planes);
        vertical(in, mid, verticalTaps);
        horizontal(mid, out, horizontalTaps);
    } else {
        mid.reshape(out.width, in.height, in.planes);
        horizontal(in, mid, horizontalTaps);
        vertical(mid, out, verticalTaps);
    }
}

}  // namespace kavro::raster_detail
