// The H.264 decompression engine behind the video decoder: a format made from
// one SPS and one PPS, and a session for that format that takes one access unit
// at a time (4-byte length-prefixed NAL units, no parameter sets) and hands
// each decoded picture, with the context submitted alongside it, to its
// callback. A session is used from one queue at a time; the callback may run
// on any thread, also inside decodeFrame.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "model/Bytes.h"
#include "model/PixelBuffer.h"

namespace kavro::platform {

// Status values: 0 is success, failures are negative.
inline constexpr int32_t h264DecodeStatusOK = 0;
// The parameter sets cannot be read.
inline constexpr int32_t h264DecodeStatusInvalidParameter = -12710;
// The engine cannot be created for this format.
inline constexpr int32_t h264DecodeStatusUnsupportedFormat = -12906;
// The access unit cannot be decoded; the session itself is still usable.
inline constexpr int32_t h264DecodeStatusBadData = -12909;
// The session is broken and must be rebuilt.
inline constexpr int32_t h264DecodeStatusMalfunction = -12911;
inline constexpr int32_t h264DecodeStatusInvalidSession = -12903;

struct H264DecompressionFormat {
    Bytes sequenceParameterSet;  // NAL header byte included
    Bytes pictureParameterSet;
    int32_t width = 0;  // the displayed picture, after cropping
    int32_t height = 0;
    int32_t codedWidth = 0;  // the decoded picture before cropping; 0: as displayed
    int32_t codedHeight = 0;

    bool operator==(const H264DecompressionFormat&) const = default;
};

struct H264FormatCreation {
    int32_t status = h264DecodeStatusOK;
    std::optional<H264DecompressionFormat> format;
};

// One access unit as submitted.
struct H264DecodeSample {
    Bytes data;  // NAL units, each behind a 4-byte big-endian length
    bool notSync = false;
};

// frameContext is what decodeFrame was given; image is absent when status is not OK
// (and may be absent with an OK status when the engine dropped the picture).
using H264DecodeOutputCallback =
    std::function<void(std::shared_ptr<void> frameContext, int32_t status, PixelBufferRef image)>;

class H264DecompressionSession {
  public:
    virtual ~H264DecompressionSession() = default;
    // On OK the callback runs once for this sample (possibly before this returns);
    // on a failure it never runs for it.
    virtual int32_t decodeFrame(const H264DecodeSample& sample, std::shared_ptr<void> frameContext) = 0;
    // Hands every picture the engine still holds to the callback and returns when done.
    virtual void finishDelayedFrames() = 0;
    // After this the callback is never called again.
    virtual void invalidate() = 0;
};

struct H264DecompressionCreation {
    int32_t status = h264DecodeStatusOK;
    std::unique_ptr<H264DecompressionSession> session;
};

class H264DecompressionFactory {
  public:
    virtual ~H264DecompressionFactory() = default;
    virtual H264FormatCreation createFormat(ByteView sequenceParameterSet, ByteView pictureParameterSet) = 0;
    // Decoded pictures are NV12 buffers carrying the stream's colour range and matrix.
    virtual H264DecompressionCreation createSession(const H264DecompressionFormat& format,
                                                    H264DecodeOutputCallback callback) = 0;
};

}  // namespace kavro::platform
