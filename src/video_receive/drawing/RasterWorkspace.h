// What a raster video pipeline keeps from one draw to the next: the row code it
// runs, its planes, the taps, per-channel tables and source curve it made (the
// taps and tables kept while geometry and chain repeat), and the encode tables.
// Used by one draw at a time.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "video_receive/drawing/RasterFilterKernels.h"
#include "video_receive/drawing/RasterFixedPoint.h"
#include "video_receive/drawing/RasterPixelCoding.h"
#include "video_receive/drawing/RasterPixelSteps.h"

namespace kavro::raster_detail {

struct RasterWorkspace {
    RasterWorkspace();

    RowCode code;
    Image16 images[2];  // the picture and the one a step writes next
    Image16 scratch;    // between the two passes of a separable filter
    Image16 blurred;
    Image16 blurredAcross;  // a blur's horizontal pass
    Image16 luma;
    Image16 lumaAcross;
    Image16 lumaBlurred;
    std::vector<uint8_t> splitChroma;
    std::vector<int32_t> encodeTable;  // linear fixed 0…16384 → sRGB byte
    std::vector<int32_t> scaleTable;   // fixed 0…16384 → byte
    std::unique_ptr<EncodeSearch> encodeSearch;
    std::unique_ptr<EncodeSearch> scaleSearch;

    // Called only between draws: a draw holds on to the taps it has looked up.
    void trimTaps();
    // Decoding (in linear light) and the per-channel steps folded into it.
    const SourceCurve& sourceCurveFor(bool linear, const ChannelSteps& folded);
    const FixedTaps& axisTaps(const platform::VideoFilterStep& step, int inSize, int outSize, bool vertical);
    const FixedTaps& gaussian(double sigma, int size, bool vertical);
    const PointTable& table(const ChannelSteps& run);

  private:
    struct TapsKey {
        Kind kind;
        int inSize;
        int outSize;
        double a;
        double b;
        bool vertical;
        auto operator<=>(const TapsKey&) const = default;
    };

    std::map<TapsKey, FixedTaps> taps_;
    std::map<std::string, PointTable> tables_;
    SourceCurve sourceCurve_;
    std::string sourceCurveKey_;
};

}  // namespace kavro::raster_detail
