// The audio stream's format and one captured chunk of it, as the capture
// service hands it to the sender.
#pragma once

#include <cstdint>

#include "model/Bytes.h"
#include "model/SessionState.h"

namespace kavro {

struct KavroAudioFormat {
    int64_t sampleRate = 0;
    int64_t channels = 0;
    int64_t bitsPerSample = 0;
    int64_t formatTag = 0;

    bool operator==(const KavroAudioFormat&) const = default;
};

// Sample rates a stream may have. A peer's announcement outside them is
// refused: buffers are sized from the rate.
inline constexpr int64_t minimumAudioSampleRate = 8000;
inline constexpr int64_t maximumAudioSampleRate = 192000;
inline constexpr bool isSupportedAudioSampleRate(int64_t rate) {
    return rate >= minimumAudioSampleRate && rate <= maximumAudioSampleRate;
}

struct CapturedAudioChunk {
    Bytes pcm16Interleaved;  // signed 16-bit little-endian samples, interleaved
    KavroAudioFormat format;
    SessionGeneration generation;

    bool operator==(const CapturedAudioChunk&) const = default;
};

}  // namespace kavro
