// The H.264 compression engine behind the video encoder: a session is created
// for one size and input format, takes properties, is prepared, then encodes
// frames one call at a time and hands each output (length-prefixed NAL units,
// parameter sets apart) to its callback. A session is used from one queue at a
// time; the callback may run on any thread, also inside encodeFrame.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "model/Bytes.h"
#include "model/PixelBuffer.h"
#include "model/VideoFrames.h"

namespace kavro::platform {

// Status values: 0 is success, failures are negative.
inline constexpr int32_t h264StatusOK = 0;
inline constexpr int32_t h264StatusParameterError = -1;
inline constexpr int32_t h264StatusUnsupportedFormat = -2;
inline constexpr int32_t h264StatusInvalidSession = -3;
inline constexpr int32_t h264StatusPropertyNotSupported = -4;
inline constexpr int32_t h264StatusEncoderFailed = -5;

// Output flag: the engine dropped this frame.
inline constexpr uint32_t h264EncodeInfoFrameDropped = 0x2;

enum class H264CompressionProperty {
    realTime,
    maxFrameDelayCount,
    prioritizeEncodingSpeedOverQuality,
    allowFrameReordering,
    allowTemporalCompression,
    profileLevel,  // text: "H264_High_AutoLevel"
    averageBitRate,
    expectedFrameRate,
    maxKeyFrameInterval,
    maxKeyFrameIntervalDuration,  // seconds
    colorPrimaries,               // text: "ITU_R_709_2"
    transferFunction,             // text: "ITU_R_709_2"
    yCbCrMatrix,                  // text: "ITU_R_709_2"
};
using H264PropertyValue = std::variant<bool, int64_t, double, std::string>;

inline constexpr const char* h264ProfileHighAutoLevel = "H264_High_AutoLevel";
inline constexpr const char* h264ColorITUR709 = "ITU_R_709_2";

struct H264FormatDescription {
    int32_t parameterSetStatus = h264StatusOK;  // non-zero: the sets cannot be read
    std::vector<Bytes> parameterSets;           // sequence parameter set first, then picture
    int32_t nalUnitLengthSize = 4;
};

struct H264SampleAttachment {
    std::optional<bool> notSync;  // absent: a sync sample
};

// One encoded frame as the engine hands it over.
struct H264EncodedSample {
    std::optional<H264FormatDescription> formatDescription;
    std::optional<std::vector<H264SampleAttachment>> attachments;
    std::optional<Bytes> dataBuffer;  // NAL units, each behind a big-endian length field
    bool dataReady = true;
};

using H264OutputCallback =
    std::function<void(int32_t status, uint32_t infoFlags, std::optional<H264EncodedSample> sample)>;

class H264CompressionSession {
  public:
    virtual ~H264CompressionSession() = default;
    virtual int32_t setProperty(H264CompressionProperty property, const H264PropertyValue& value) = 0;
    virtual int32_t prepareToEncodeFrames() = 0;
    // Hands one frame to the engine; its output reaches the callback (possibly before this returns).
    virtual int32_t encodeFrame(const PixelBufferRef& pixelBuffer, MediaTime presentationTime,
                                MediaTime duration, bool forceKeyFrame) = 0;
    // Flushes every frame the engine still holds to the callback.
    virtual void completeFrames() = 0;
    // After this the callback is never called again.
    virtual void invalidate() = 0;
};

struct H264SessionRequest {
    int32_t width = 0;
    int32_t height = 0;
    uint32_t inputPixelFormat = 0;  // FourCC, as pixelFormatFourCC
    // Ask for the preferred (hardware, low-latency) engine; false lets the platform pick any.
    bool useEncoderSpecification = true;
};

struct H264SessionCreation {
    int32_t status = h264StatusOK;
    std::unique_ptr<H264CompressionSession> session;
};

class H264CompressionFactory {
  public:
    virtual ~H264CompressionFactory() = default;
    virtual H264SessionCreation createSession(const H264SessionRequest& request,
                                              H264OutputCallback callback) = 0;
};

}  // namespace kavro::platform
