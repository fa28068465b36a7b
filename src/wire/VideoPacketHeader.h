// The 60-byte "MRKV" header in front of every video payload and one received
// video packet. encoded() writes without judging; decodeVideoPacketHeader reads
// and validates, throwing WireCodingError.
#pragma once

#include <cstdint>

#include "model/Bytes.h"

namespace kavro {

struct VideoPacketHeader {
    static constexpr uint32_t magic = 0x564B524D;
    static constexpr uint16_t version = 3;
    static constexpr uint16_t headerLength = 60;
    static constexpr uint32_t frameSizeLimit = 0x10000000;

    uint32_t frameID = 0;
    uint16_t packetIndex = 0;
    uint16_t packetCount = 0;
    uint32_t frameSize = 0;
    uint32_t payloadSize = 0;
    uint32_t flags = 0;  // 0 H.264 Annex B access unit, 1 MF444 container
    uint32_t videoWidth = 0;
    uint32_t videoHeight = 0;
    uint32_t desktopWidth = 0;
    uint32_t desktopHeight = 0;
    uint32_t colorMode = 0;
    uint32_t transfer = 0;
    uint32_t bitDepth = 0;
    uint32_t hdrFlags = 0;

    Bytes encoded() const;

    bool operator==(const VideoPacketHeader&) const = default;
};

struct VideoFrame {
    VideoPacketHeader header;
    Bytes payload;

    bool operator==(const VideoFrame&) const = default;
};

// Reads the first 60 bytes (the rest is ignored) and validates the header.
VideoPacketHeader decodeVideoPacketHeader(ByteView bytes);
void validateVideoPacketHeader(const VideoPacketHeader& header);

}  // namespace kavro
