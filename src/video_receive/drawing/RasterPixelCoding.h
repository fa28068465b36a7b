// The raster video pipeline's way in and out of fixed point: source rows
// (NV12 or BGRA) converted through the source curve, and rows encoded to
// B, G, R, X bytes through a table or its binary search.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/VideoSurface.h"
#include "video_receive/drawing/RasterFixedPoint.h"
#include "video_receive/drawing/VideoFilterMath.h"

namespace kavro::raster_detail {

// The source's samples pass through one function of their encoded value u in
// [0, 1]: decoding and the per-channel steps that follow it. It is linear
// between 64 knots (within about a fixed-point step of the curve); u is read
// as a 16-bit number: its top 6 bits pick the segment, the other 10 the point in it.
struct SourceCurve {
    static constexpr int segments = 64;
    alignas(64) int16_t base[segments];   // the value at each segment's start
    alignas(64) int16_t slope[segments];  // its rise to the next knot
    int32_t packed[segments];             // slope << 16 | base, for one 32-bit lookup
};

// The chroma of one buffer row (columns left…left+width) as whole numbers, 16 ×
// the 8-bit value: chroma sits at the centre of each 2 × 2 block, so rows j − 1
// and j (even rows) or j and j + 1 (odd) are weighted 1 : 3, and columns likewise.
struct ChromaRow {
    const int32_t* cb = nullptr;
    const int32_t* cr = nullptr;
};

// The conversion's numbers for samples: y = luma × yScale − yBias, and c = chroma16 × chromaScale −
// chromaBias.
struct SampleConversion {
    float yScale, yBias, chromaScale, chromaBias, rCr, gCb, gCr, bCb;
};

// Colour of buffer pixels (columns left…left+width, one row) as RGB in [0, 1], before clamping.
void sourceRow(const PixelBuffer& buffer, const YCbCrConversion& conversion, int row, int left, int width,
               float* r, float* g, float* b, std::vector<int32_t>& chromaScratch);

// Source rows in fixed point, through the source curve. Each thread keeps its own scratch.
class SourceRows {
  public:
    SourceRows(const PixelBuffer& buffer, const YCbCrConversion& conversion, int top, int left, int width,
               const SourceCurve& curve);
    // Asks for picture row y's luma and chroma lines ahead of their conversion.
    void prefetch(int y) const;
    // Picture row y (0 at the top) into r, g, b.
    void convert(int y, int16_t* r, int16_t* g, int16_t* b) const;

  private:
    // Returns the columns done; the caller finishes the row.
    using ConvertRow = int (*)(const uint8_t* luma, ChromaRow chroma, const SampleConversion& k,
                               const SourceCurve& curve, int16_t* r, int16_t* g, int16_t* b, int width);

    const PixelBuffer& buffer_;
    YCbCrConversion conversion_;
    SampleConversion samples_;
    int top_, left_, width_;
    const SourceCurve& curve_;
    bool bgra_;
    bool bgraVector_;
    ConvertRow convertVector_;
    std::array<int32_t, 256> bgraSamples_{};
};

// Clamped to [0, 1] and looked up in a table of 16385 bytes (as 32-bit
// entries), into opaque B, G, R, X pixels.
void encodeRowScalar(const int16_t* r, const int16_t* g, const int16_t* b, const int32_t* table,
                     uint32_t* out, int width);
void encodeRowAVX2(const int16_t* r, const int16_t* g, const int16_t* b, const int32_t* table, uint32_t* out,
                   int width);

// A sharpening step's detail added while encoding: per channel c,
// channel + amount × (sharp[c] − blurred[c]) as addDetail makes it, then encoded.
struct EncodeDetail {
    const int16_t* sharp[3];
    const int16_t* blurred[3];
    int32_t amount;
};

void encodeDetailRowScalar(const int16_t* const* channels, const EncodeDetail& d, const int32_t* table,
                           uint32_t* out, int width);
void encodeDetailRowAVX2(const int16_t* const* channels, const EncodeDetail& d, const int32_t* table,
                         uint32_t* out, int width);

// An encode table (monotone, 0…16384 → byte) as a binary search: at level s
// the search has fixed the byte's top s bits (q) and compares the value with
// the least input whose byte reaches q's next candidate. Lets 32 values be
// encoded with permutes from registers instead of gathers. Each level's
// thresholds are placed by q's bits reversed, which the search can add up
// as it goes and use as the permute's index straight away.
struct EncodeSearch {
    bool usable = false;
    alignas(64) int16_t levels[8][128] = {};

    explicit EncodeSearch(const std::vector<int32_t>& table);
};

// Returns the pixels done (a multiple of 32); the caller finishes the row.
int encodeRowAVX512(const int16_t* const* channels, const EncodeDetail* detail, const EncodeSearch& search,
                    uint32_t* out, int width);

}  // namespace kavro::raster_detail
