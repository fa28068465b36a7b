// The 32-byte "RKVA" header of every audio datagram and the 18-byte format
// block (WAVEFORMATEX order) that a format packet carries. Encoders never
// fail; decode throws WireCodingError and leaves type and format to the receiver.
#pragma once

#include <cstddef>
#include <cstdint>

#include "model/AudioFormat.h"
#include "model/Bytes.h"

namespace kavro {

struct AudioPacketHeader {
    static constexpr uint32_t magic = 0x41564B52;
    static constexpr uint16_t headerSize = 32;
    static constexpr uint16_t formatPacketType = 1;
    static constexpr uint16_t pcmPacketType = 2;

    uint16_t rawType = 0;
    uint32_t sequence = 0;
    uint32_t payloadBytes = 0;
    uint32_t samplesPerSecond = 0;
    uint16_t channels = 0;
    uint16_t bitsPerSample = 0;
    uint16_t formatTag = 0;
    uint16_t blockAlign = 0;
    uint32_t averageBytesPerSecond = 0;

    Bytes encode() const;
    // Reads the first 32 bytes of a datagram; the payload after them is ignored.
    static AudioPacketHeader decode(ByteView bytes);

    bool operator==(const AudioPacketHeader&) const = default;
};

inline constexpr size_t audioFormatBlockLength = 18;

// The format block, every field clamped into its width.
Bytes encoded(const KavroAudioFormat& format);

}  // namespace kavro
