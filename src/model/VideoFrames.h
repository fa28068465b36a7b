// The frames that travel between capture, the encoders, the decoders and the
// renderer, and the codec choice that the video packet header carries.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "model/PixelBuffer.h"
#include "model/SessionState.h"

namespace kavro {

// Raw values are the codec flag of the video packet header.
enum class VideoCodecMode : uint32_t { h264 = 0, mjpeg444FourTile = 1 };

// "H264" or "ULTRA", as log lines show it.
inline const char* logName(VideoCodecMode mode) {
    return mode == VideoCodecMode::h264 ? "H264" : "ULTRA";
}

// The largest picture side a controller asks for. A received picture may exceed
// it only up to the codec's block (16 for H.264 macroblocks, 2 for the four-tile
// grid); anything larger is refused before a buffer of its size exists.
inline constexpr int64_t receivedPictureSideLimit = 3840;

// True when a picture of this size (sides in pixels) fits the limit rounded up to `block`.
inline bool fitsReceivedPictureLimit(int64_t width, int64_t height, int64_t block) {
    const int64_t limit = (receivedPictureSideLimit + block - 1) / block * block;
    return width > 0 && height > 0 && width <= limit && height <= limit;
}

// A rational time, value / timescale seconds.
struct MediaTime {
    int64_t value = 0;
    int32_t timescale = 1;

    double seconds() const { return timescale ? static_cast<double>(value) / timescale : 0.0; }
    bool operator==(const MediaTime&) const = default;
};

// A rectangle of a stream picture, in its pixels.
struct PixelRegion {
    int64_t x = 0;
    int64_t y = 0;
    int64_t width = 0;
    int64_t height = 0;
    bool operator==(const PixelRegion&) const = default;
};

struct CapturedScreenFrame {
    PixelBufferRef pixelBuffer;
    MediaTime presentationTime;
    MediaTime duration;
    int64_t streamWidth = 0;
    int64_t streamHeight = 0;
    int64_t desktopWidth = 0;
    int64_t desktopHeight = 0;
    SessionGeneration generation;
    bool isHeartbeat = false;
    // What changed since the source's previous frame; none when unknown, which
    // counts as the whole picture.
    std::optional<std::vector<PixelRegion>> changedRegions;
};

struct DecodedVideoFrame {
    PixelBufferRef pixelBuffer;
    uint32_t frameID = 0;
    SessionGeneration generation;
};

}  // namespace kavro
