#include "wire/ClipboardPacket.h"

#include "wire/LittleEndian.h"
#include "wire/WireCodingError.h"

namespace kavro {

ClipboardPacketHeader ClipboardPacketHeader::decode(ByteView bytes) {
    requireHeader(bytes, headerLength, magic);
    ClipboardPacketHeader header;
    header.rawType = readUInt32LE(bytes, 4);
    ByteCursor cursor{bytes, 8};
    header.transferID = cursor.readUInt64LE();
    header.totalSize = cursor.readUInt64LE();
    header.offset = cursor.readUInt64LE();
    header.payloadSize = readUInt32LE(bytes, 32);
    header.flags = readUInt32LE(bytes, 36);
    if (header.payloadSize > payloadLimit)
        throw WireCodingError::payloadTooLarge(payloadLimit, header.payloadSize);
    return header;
}

Bytes ClipboardPacket::encode() const {
    if (payload.size() != header.payloadSize) {
        throw WireCodingError::invalidValue("clipboard payload length does not match header");
    }
    if (payload.size() > ClipboardPacketHeader::payloadLimit) {
        throw WireCodingError::payloadTooLarge(ClipboardPacketHeader::payloadLimit,
                                               static_cast<int64_t>(payload.size()));
    }
    Bytes out;
    out.reserve(ClipboardPacketHeader::headerLength + payload.size());
    appendUInt32LE(out, ClipboardPacketHeader::magic);
    appendUInt32LE(out, header.rawType);
    appendUInt64LE(out, header.transferID);
    appendUInt64LE(out, header.totalSize);
    appendUInt64LE(out, header.offset);
    appendUInt32LE(out, header.payloadSize);
    appendUInt32LE(out, header.flags);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

}  // namespace kavro
