#include "wire/VideoPacketHeader.h"

#include <string>

#include "wire/LittleEndian.h"
#include "wire/WireCodingError.h"

namespace kavro {

Bytes VideoPacketHeader::encoded() const {
    Bytes out;
    out.reserve(headerLength);
    appendUInt32LE(out, magic);
    appendUInt16LE(out, version);
    appendUInt16LE(out, headerLength);
    appendUInt32LE(out, frameID);
    appendUInt16LE(out, packetIndex);
    appendUInt16LE(out, packetCount);
    for (uint32_t value : {frameSize, payloadSize, flags, videoWidth, videoHeight, desktopWidth,
                           desktopHeight, colorMode, transfer, bitDepth, hdrFlags}) {
        appendUInt32LE(out, value);
    }
    return out;
}

VideoPacketHeader decodeVideoPacketHeader(ByteView bytes) {
    requireHeader(bytes, VideoPacketHeader::headerLength, VideoPacketHeader::magic);
    const uint16_t version = readUInt16LE(bytes, 4);
    if (version != VideoPacketHeader::version) {
        throw WireCodingError::invalidVersion(VideoPacketHeader::version, version);
    }
    const uint16_t length = readUInt16LE(bytes, 6);
    if (length != VideoPacketHeader::headerLength) {
        throw WireCodingError::invalidHeaderSize(VideoPacketHeader::headerLength, length);
    }
    VideoPacketHeader header;
    header.frameID = readUInt32LE(bytes, 8);
    header.packetIndex = readUInt16LE(bytes, 12);
    header.packetCount = readUInt16LE(bytes, 14);
    header.frameSize = readUInt32LE(bytes, 16);
    header.payloadSize = readUInt32LE(bytes, 20);
    header.flags = readUInt32LE(bytes, 24);
    header.videoWidth = readUInt32LE(bytes, 28);
    header.videoHeight = readUInt32LE(bytes, 32);
    header.desktopWidth = readUInt32LE(bytes, 36);
    header.desktopHeight = readUInt32LE(bytes, 40);
    header.colorMode = readUInt32LE(bytes, 44);
    header.transfer = readUInt32LE(bytes, 48);
    header.bitDepth = readUInt32LE(bytes, 52);
    header.hdrFlags = readUInt32LE(bytes, 56);
    validateVideoPacketHeader(header);
    return header;
}

void validateVideoPacketHeader(const VideoPacketHeader& header) {
    if (header.frameSize == 0) throw WireCodingError::invalidValue("video frame size is zero");
    if (header.frameSize > VideoPacketHeader::frameSizeLimit) {
        throw WireCodingError::payloadTooLarge(VideoPacketHeader::frameSizeLimit, header.frameSize);
    }
    if (header.payloadSize != header.frameSize) {
        throw WireCodingError::invalidValue("video payloadSize must equal frameSize");
    }
    if (header.packetCount != 1) throw WireCodingError::invalidValue("TCP video packetCount must be 1");
    if (header.flags >= 2) {
        throw WireCodingError::invalidValue("unsupported video codec flag " + std::to_string(header.flags));
    }
}

}  // namespace kavro
