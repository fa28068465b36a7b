// The 40-byte "KVCB" header of every clipboard-channel packet and the packet
// itself. Encoding and decoding throw WireCodingError; the message type is
// judged by the receiving service, not here.
#pragma once

#include <cstddef>
#include <cstdint>

#include "model/Bytes.h"

namespace kavro {

struct ClipboardPacketHeader {
    static constexpr uint32_t magic = 0x4243564B;
    static constexpr size_t headerLength = 40;
    static constexpr uint32_t payloadLimit = 0x1000000;
    // The flags of a picture packet whose payload is a PNG rather than a DIB.
    static constexpr uint32_t pngFlag = 2;

    uint32_t rawType = 0;
    uint64_t transferID = 0;
    uint64_t totalSize = 0;
    uint64_t offset = 0;
    uint32_t payloadSize = 0;
    uint32_t flags = 0;

    // Reads the first 40 bytes; the rest is ignored.
    static ClipboardPacketHeader decode(ByteView bytes);

    bool operator==(const ClipboardPacketHeader&) const = default;
};

struct ClipboardPacket {
    // A file offer with this text withdraws the peer's earlier offer.
    static constexpr const char* fileClearMarker = "ROVU_CLIPFILE_CLEAR_V1";
    // The reasons a clear carries: this side's clipboard became empty, or holds files offered apart.
    static constexpr const char* localEmptyReason = "mac-local-empty";
    static constexpr const char* fileListReason = "peer-local-clipboard-is-file-list";

    ClipboardPacketHeader header;
    Bytes payload;

    // Header followed by the payload; refuses a payload that disagrees with
    // payloadSize or exceeds the payload limit.
    Bytes encode() const;

    bool operator==(const ClipboardPacket&) const = default;
};

}  // namespace kavro
