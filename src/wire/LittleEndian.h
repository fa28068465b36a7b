// Little-endian byte routines and UTF-16LE text shared by every binary wire
// format. Pure functions; a failed read changes nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "model/Bytes.h"

namespace kavro {

void appendUInt16LE(Bytes& bytes, uint16_t value);
void appendUInt32LE(Bytes& bytes, uint32_t value);
void appendUInt64LE(Bytes& bytes, uint64_t value);

// Unchecked reads: the caller has established the bytes are there (requireBytes).
inline uint16_t readUInt16LE(ByteView bytes, size_t offset) {
    return static_cast<uint16_t>(bytes[offset] | (bytes[offset + 1] << 8));
}
inline uint32_t readUInt32LE(ByteView bytes, size_t offset) {
    return static_cast<uint32_t>(bytes[offset]) | (static_cast<uint32_t>(bytes[offset + 1]) << 8) |
           (static_cast<uint32_t>(bytes[offset + 2]) << 16) |
           (static_cast<uint32_t>(bytes[offset + 3]) << 24);
}
inline uint64_t readUInt64LE(ByteView bytes, size_t offset) {
    return static_cast<uint64_t>(readUInt32LE(bytes, offset)) |
           (static_cast<uint64_t>(readUInt32LE(bytes, offset + 4)) << 32);
}

// Throws WireCodingError truncated(count, bytes.size() - offset) unless count
// bytes lie between offset and the end.
void requireBytes(size_t count, ByteView bytes, size_t offset);

// The opening checks of every binary header: at least length bytes (else
// truncated), starting with the 32-bit magic (else invalidMagic).
void requireHeader(ByteView bytes, size_t length, uint32_t magic);

// Reads consecutive 64-bit fields; does not own or copy the bytes.
struct ByteCursor {
    ByteView bytes;
    size_t position = 0;

    // Throws truncated (position unchanged) when fewer than 8 bytes remain.
    uint64_t readUInt64LE();
};

// The text (UTF-8; ill-formed sequences become U+FFFD) as UTF-16LE code units
// followed by one zero unit.
Bytes utf16LEData(std::string_view text);

// UTF-16LE up to the first zero unit, as UTF-8; ill-formed surrogates become
// U+FFFD. Throws invalidUTF16 for an odd byte count.
std::string decodeUTF16LE(ByteView bytes);

}  // namespace kavro
