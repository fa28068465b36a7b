#include "wire/ClipboardStreamDeframer.h"

#include "wire/WireCodingError.h"

namespace kavro {

std::vector<ClipboardPacket> ClipboardStreamDeframer::append(ByteView chunk) {
    std::vector<ClipboardPacket> packets;
    if (chunk.empty()) return packets;
    buffer_.compact(false);
    buffer_.append(chunk);
    constexpr size_t headerLength = ClipboardPacketHeader::headerLength;
    while (buffer_.unreadCount() >= headerLength) {
        const ByteView unread = buffer_.unread();
        ClipboardPacketHeader header;
        try {
            header = ClipboardPacketHeader::decode(unread);
        } catch (const WireCodingError&) {
            buffer_.clear();
            throw;
        }
        const size_t packetLength = headerLength + header.payloadSize;
        if (unread.size() < packetLength) break;
        const ByteView payload = unread.subspan(headerLength, header.payloadSize);
        packets.push_back(ClipboardPacket{header, Bytes(payload.begin(), payload.end())});
        buffer_.consume(packetLength);
    }
    // The limit applies to what must wait for more bytes: a largest packet and the
    // start of the next one may well arrive in one read. A header the reader
    // accepts keeps this within the limit; the check guards the buffer's bound.
    if (buffer_.unreadCount() > bufferLimit) {
        buffer_.clear();
        throw WireCodingError::payloadTooLarge(bufferLimit, static_cast<int64_t>(chunk.size()));
    }
    buffer_.compactAfterCutting();
    return packets;
}

}  // namespace kavro
