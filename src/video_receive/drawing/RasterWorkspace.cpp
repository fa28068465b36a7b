#include "video_receive/drawing/RasterWorkspace.h"

#include <cmath>

#include "video_receive/drawing/VideoFilterMath.h"

namespace kavro::raster_detail {

using platform::VideoFilterStep;

RasterWorkspace::RasterWorkspace() {
    encodeTable.resize(fixedOne + 1);
    scaleTable.resize(fixedOne + 1);
    for (int i = 0; i <= fixedOne; ++i) {
        const double value = static_cast<double>(i) / fixedOne;
        encodeTable[i] = static_cast<int32_t>(std::floor(srgbEncode(value) * 255.0 + 0.5));
        scaleTable[i] = static_cast<int32_t>(std::floor(value * 255.0 + 0.5));
    }
    encodeSearch = std::make_unique<EncodeSearch>(encodeTable);
    scaleSearch = std::make_unique<EncodeSearch>(scaleTable);
}

void RasterWorkspace::trimTaps() {
    if (taps_.size() > 64) taps_.clear();
}

const SourceCurve& RasterWorkspace::sourceCurveFor(bool linear, const ChannelSteps& folded) {
    std::string key = (linear ? "linear;" : "encoded;") + folded.key();
    if (key == sourceCurveKey_) return sourceCurve_;
    const auto knot = [&](int j) {
        const double value = static_cast<double>(j) / SourceCurve::segments;
        return toFixed(folded(linear ? srgbDecode(value) : value));
    };
    for (int j = 0; j < SourceCurve::segments; ++j) {
        sourceCurve_.base[j] = knot(j);
        sourceCurve_.slope[j] = saturate16(knot(j + 1) - knot(j));
        sourceCurve_.packed[j] = static_cast<int32_t>(static_cast<uint32_t>(sourceCurve_.slope[j]) << 16 |
                                                      static_cast<uint16_t>(sourceCurve_.base[j]));
    }
    sourceCurveKey_ = std::move(key);
    return sourceCurve_;
}

const FixedTaps& RasterWorkspace::axisTaps(const VideoFilterStep& step, int inSize, int outSize,
                                           bool vertical) {
    const TapsKey key{step.kind, inSize, outSize, step.a, step.b, vertical};
    auto found = taps_.find(key);
    if (found != taps_.end()) return found->second;
    return taps_.emplace(key, quantiseTaps(resampleAxisTaps(step, inSize, outSize), inSize, vertical))
        .first->second;
}

const FixedTaps& RasterWorkspace::gaussian(double sigma, int size, bool vertical) {
    const VideoFilterStep step = VideoFilterStep::point(Kind::unsharpMask, sigma);
    const TapsKey key{step.kind, size, size, sigma, 0, vertical};
    auto found = taps_.find(key);
    if (found != taps_.end()) return found->second;
    return taps_.emplace(key, quantiseTaps(gaussianTaps(size, sigma), size, vertical)).first->second;
}

const PointTable& RasterWorkspace::table(const ChannelSteps& run) {
    const std::string key = run.key();
    auto found = tables_.find(key);
    if (found == tables_.end()) {
        if (tables_.size() > 16) tables_.clear();
        PointTable table(65536);
        for (int v = 0; v < 65536; ++v)
            table[v] = toFixed(run(static_cast<int16_t>(v) / static_cast<double>(fixedOne)));
        found = tables_.emplace(key, std::move(table)).first;
    }
    return found->second;
}

}  // namespace kavro::raster_detail
