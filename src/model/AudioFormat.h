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

struct CapturedAudioChunk {
    Bytes pcm16Interleaved;  // signed 16-bit little-endian samples, interleaved
    KavroAudioFormat format;
    SessionGeneration generation;

    bool operator==(const CapturedAudioChunk&) const = default;
};

}  // namespace kavro
