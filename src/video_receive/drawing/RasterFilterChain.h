// The raster pipeline's filter chain on a picture in fixed point, step by
// step: the source read in (reduced on the way when the chain starts by
// reducing its height), each step on the picture, and the shown part encoded
// to bytes, with the detail of a sharpening step that ends the chain added on
// the way. Works in a pipeline's workspace; one chain at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "video_receive/drawing/RasterFilterPasses.h"
#include "video_receive/drawing/RasterFixedPoint.h"
#include "video_receive/drawing/RasterPixelCoding.h"
#include "video_receive/drawing/RasterPixelSteps.h"
#include "video_receive/drawing/RasterPlacement.h"
#include "video_receive/drawing/RasterWorkspace.h"
#include "video_receive/drawing/RowBandWorkers.h"

namespace kavro::raster_detail {

class RasterFilterChain {
  public:
    // `source` reads the visible source, sourceWidth × sourceHeight pixels.
    RasterFilterChain(RasterWorkspace& workspace, RowBandWorkers& workers, const SourceRows& source,
                      int sourceWidth, int sourceHeight);

    // The source as the chain's first picture: reduced while it is read when
    // steps[first] reduces its height, converted whole otherwise. Returns the
    // first step still to run.
    size_t readSource(const std::vector<platform::VideoFilterStep>& steps, size_t first);
    // steps[i], or the run of per-channel steps it starts, as one table;
    // returns the next step's index.
    size_t runStep(const std::vector<platform::VideoFilterStep>& steps, size_t i);
    // The shown part, clamped and encoded (to sRGB when `linear`) into the target.
    void encodeShown(const RasterPlacement& placement, uint8_t* target, size_t stride, bool linear);

    // The steps, each on its own.
    void convertSource();
    // Each band converts its source rows into a ring just ahead of the
    // vertical filter, so the full-size picture is never stored. Where rows
    // can be filtered one at a time, each reduced row is filtered across at
    // once, while in cache; so are the luma and its blur's horizontal pass
    // when a luma sharpening ends the chain right after.
    void reduceWhileReading(const platform::VideoFilterStep& step, bool lumaSharpeningEnds);
    void resample(const platform::VideoFilterStep& step);
    void applyChannelSteps(const ChannelSteps& run);
    void saturate(double amount);
    void defringe(double amount);
    // With endsChain the detail is left for the encode to add.
    void unsharpMask(double sigma, double amount, bool endsChain);
    void sharpenLuminance(double amount, bool endsChain);

    const Image16& picture() const { return *current_; }

  private:
    // A sharpening step that ends the chain: its blur is left after its
    // horizontal pass and the encode filters it down row by row.
    struct PendingDetail {
        const Image16* sharp = nullptr;  // none while null
        const Image16* across = nullptr;
        const FixedTaps* down = nullptr;
        int32_t amount = 0;
        bool fromLuma = false;
    };
    // What reduceWhileReading's bands share.
    struct Reduction {
        const FixedTaps& vertical;
        const FixedTaps& horizontal;
        const FixedTaps* lumaTaps;
        bool rowsAtOnce;
        bool twoRows;
        int ringRows;
        int width;
    };
    // The encode's row code and table.
    struct RowEncoding {
        const int32_t* table;
        const EncodeSearch& search;
        bool searchRows;
        decltype(&encodeRowScalar) encode;
        decltype(&encodeDetailRowScalar) encodeDetail;
    };

    void reduceBand(const Reduction& r, int begin, int end) const;
    // Fills the detail's blur for picture row y (row 0 or 1 of `blurred`,
    // returned); with 512-bit columns row y + 1's too, when `nextInBand`.
    int blurDetailRow(int y, bool nextInBand, Image16& blurred, bool& ahead,
                      std::vector<const int16_t*>& columnRows, std::vector<int16_t>& weights,
                      int32_t* acc) const;
    static void encodeRow(const RowEncoding& encoding, const int16_t* const (&picture)[3],
                          const EncodeDetail* detail, uint32_t* out, int width);

    RasterWorkspace& ws_;
    RowBandWorkers& workers_;
    RasterFilterPasses passes_;
    const SourceRows& source_;
    int sourceWidth_;
    int sourceHeight_;
    Image16* current_;
    Image16* other_;
    bool lumaAcrossReady_ = false;
    PendingDetail detail_;
};

}  // namespace kavro::raster_detail
