// The raster video pipeline's steps that work pixel by pixel on fixed-point
// rows: sharpening's detail, luma, defringe and per-channel tables.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "video_receive/drawing/RasterFixedPoint.h"
#include "video_receive/drawing/VideoFilterMath.h"

namespace kavro::raster_detail {

// out = in + amount × (detail − blurred detail), per channel or from luma.
void addDetail(int16_t* row, const int16_t* sharp, const int16_t* blurred, int32_t amount, int width);
void lumaRow(const int16_t* r, const int16_t* g, const int16_t* b, int16_t* out, int width);

// Coloured high-contrast edges pulled towards grey: `luma` has a valid sample
// before and after the row, `above` and `below` are the neighbouring rows' luma.
void defringeRow(const int16_t* const* in, const int16_t* luma, const int16_t* above, const int16_t* below,
                 float amount, int16_t* const* out, int width);
// The same sixteen pixels at a time, pixel for pixel as defringeRow.
void defringeRowAVX512(const int16_t* const* in, const int16_t* luma, const int16_t* above,
                       const int16_t* below, float amount, int16_t* const* out, int width);

// A function of one channel for every 16-bit value.
using PointTable = std::vector<int16_t>;

void applyTable(const PointTable& table, int16_t* row, int width);

// A run of per-channel steps as one function of a value.
class ChannelSteps {
  public:
    ChannelSteps(const std::vector<platform::VideoFilterStep>& steps, size_t first, size_t last);
    double operator()(double value) const;
    std::string key() const;

  private:
    std::vector<platform::VideoFilterStep> steps_;
    std::vector<ToneCurveSegments> curves_;
};

}  // namespace kavro::raster_detail
