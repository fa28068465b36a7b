#include "wire/InputPacketStreamFramer.h"

#include <cstdio>

#include "wire/LittleEndian.h"

namespace kavro {

InputPacket decodeInputPacket(ByteView bytes) {
    requireHeader(bytes, inputPacketLength, inputPacketMagic);
    return InputPacket{readUInt32LE(bytes, 4), static_cast<int32_t>(readUInt32LE(bytes, 8)),
                       static_cast<int32_t>(readUInt32LE(bytes, 12)),
                       static_cast<int32_t>(readUInt32LE(bytes, 16)),
                       static_cast<int32_t>(readUInt32LE(bytes, 20))};
}

Bytes encodeInputPacket(const InputPacket& packet) {
    Bytes out;
    out.reserve(inputPacketLength);
    for (uint32_t value :
         {inputPacketMagic, packet.rawType, static_cast<uint32_t>(packet.x), static_cast<uint32_t>(packet.y),
          static_cast<uint32_t>(packet.data1), static_cast<uint32_t>(packet.data2)}) {
        appendUInt32LE(out, value);
    }
    return out;
}

InputPacketStreamError::InputPacketStreamError(Case errorCase, int64_t value)
    : case_(errorCase), value_(value) {
    switch (errorCase) {
        case Case::bufferLimitExceeded:
            description_ = "Input TCP buffer exceeded " + std::to_string(value) + " bytes";
            break;
        case Case::unsupportedHelloProtocol: {
            char buffer[64];
            std::snprintf(buffer, sizeof buffer, "Unsupported input HELLO protocol tag 0x%08X",
                          static_cast<unsigned>(static_cast<uint32_t>(value)));
            description_ = buffer;
            break;
        }
        case Case::packetBeforeHello:
            description_ = "Input packet received before HELLO";
            break;
    }
}

InputPacketStreamError InputPacketStreamError::bufferLimitExceeded(int64_t limit) {
    return {Case::bufferLimitExceeded, limit};
}
InputPacketStreamError InputPacketStreamError::unsupportedHelloProtocol(int32_t tag) {
    return {Case::unsupportedHelloProtocol, tag};
}
InputPacketStreamError InputPacketStreamError::packetBeforeHello() {
    return {Case::packetBeforeHello, 0};
}

std::vector<InputPacket> InputPacketStreamFramer::appendInputStreamBytes(ByteView chunk) {
    std::vector<InputPacket> packets;
    if (chunk.empty()) return packets;
    buffer_.compact(false);
    if (static_cast<int64_t>(buffer_.unreadCount() + chunk.size()) > bufferLimit_) {
        buffer_.clear();
        throw InputPacketStreamError::bufferLimitExceeded(bufferLimit_);
    }
    buffer_.append(chunk);
    while (buffer_.unreadCount() >= inputPacketLength) {
        const ByteView record = buffer_.unread().first(inputPacketLength);
        // A bad record is consumed before its error leaves, so the stream moves on past it.
        buffer_.consume(inputPacketLength);
        packets.push_back(decodeInputPacket(record));
    }
    buffer_.compactAfterCutting();
    return packets;
}

}  // namespace kavro
