#include "wire/AudioPacketHeader.h"

#include <algorithm>
#include <limits>

#include "wire/LittleEndian.h"
#include "wire/WireCodingError.h"

namespace kavro {

namespace {

int64_t clamped(int64_t value, int64_t maximum) {
    return std::clamp<int64_t>(value, 0, maximum);
}

// Results are clamped into 16 or 32 bits afterwards, so saturating keeps them exact.
int64_t saturatingProduct(int64_t a, int64_t b) {
    int64_t result = 0;
    if (!__builtin_mul_overflow(a, b, &result)) return result;
    return (a < 0) != (b < 0) ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
}

}  // namespace

Bytes AudioPacketHeader::encode() const {
    Bytes out;
    out.reserve(headerSize);
    appendUInt32LE(out, magic);
    appendUInt16LE(out, rawType);
    appendUInt16LE(out, headerSize);
    appendUInt32LE(out, sequence);
    appendUInt32LE(out, payloadBytes);
    appendUInt32LE(out, samplesPerSecond);
    appendUInt16LE(out, channels);
    appendUInt16LE(out, bitsPerSample);
    appendUInt16LE(out, formatTag);
    appendUInt16LE(out, blockAlign);
    appendUInt32LE(out, averageBytesPerSecond);
    return out;
}

AudioPacketHeader AudioPacketHeader::decode(ByteView bytes) {
    requireHeader(bytes, headerSize, magic);
    AudioPacketHeader header;
    header.rawType = readUInt16LE(bytes, 4);
    const uint16_t actualSize = readUInt16LE(bytes, 6);
    if (actualSize != headerSize) throw WireCodingError::invalidHeaderSize(headerSize, actualSize);
    header.sequence = readUInt32LE(bytes, 8);
    header.payloadBytes = readUInt32LE(bytes, 12);
    header.samplesPerSecond = readUInt32LE(bytes, 16);
    header.channels = readUInt16LE(bytes, 20);
    header.bitsPerSample = readUInt16LE(bytes, 22);
    header.formatTag = readUInt16LE(bytes, 24);
    header.blockAlign = readUInt16LE(bytes, 26);
    header.averageBytesPerSecond = readUInt32LE(bytes, 28);
    return header;
}

Bytes encoded(const KavroAudioFormat& format) {
    constexpr int64_t max16 = 0xFFFF;
    constexpr int64_t max32 = 0xFFFFFFFF;
    const int64_t bytesPerSample = std::max<int64_t>(1, format.bitsPerSample / 8);
    const int64_t blockAlign = saturatingProduct(bytesPerSample, format.channels);
    const int64_t averageBytesPerSecond = saturatingProduct(blockAlign, format.sampleRate);
    Bytes out;
    out.reserve(audioFormatBlockLength);
    appendUInt16LE(out, static_cast<uint16_t>(clamped(format.formatTag, max16)));
    appendUInt16LE(out, static_cast<uint16_t>(clamped(format.channels, max16)));
    appendUInt32LE(out, static_cast<uint32_t>(clamped(format.sampleRate, max32)));
    appendUInt32LE(out, static_cast<uint32_t>(clamped(averageBytesPerSecond, max32)));
    appendUInt16LE(out, static_cast<uint16_t>(clamped(blockAlign, max16)));
    appendUInt16LE(out, static_cast<uint16_t>(clamped(format.bitsPerSample, max16)));
    appendUInt16LE(out, 0);
    return out;
}

}  // namespace kavro
