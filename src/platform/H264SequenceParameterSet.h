// Reads the picture size out of an H.264 sequence parameter set (the NAL unit
// with its header byte, emulation-prevention bytes still in). Pure; any thread.
#pragma once

#include <cstdint>
#include <optional>

#include "model/Bytes.h"

namespace kavro::platform {

struct H264SequenceParameterSetInfo {
    int profileIDC = 0;
    int chromaFormatIDC = 1;
    int bitDepthLuma = 8;
    int32_t width = 0;  // after the frame cropping
    int32_t height = 0;
    int32_t codedWidth = 0;  // whole macroblocks, what a decoder allocates
    int32_t codedHeight = 0;

    bool operator==(const H264SequenceParameterSetInfo&) const = default;
};

// Pictures larger than this on either side are refused before anything is allocated.
inline constexpr int32_t h264MaximumPictureSide = 16384;

// None when the unit is not an SPS, is cut short, or describes no usable picture.
std::optional<H264SequenceParameterSetInfo> readH264SequenceParameterSet(ByteView unit);

}  // namespace kavro::platform
