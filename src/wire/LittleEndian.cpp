#include "wire/LittleEndian.h"

#include "base/Text.h"
#include "wire/WireCodingError.h"

namespace kavro {

namespace {

constexpr uint32_t replacementCharacter = 0xFFFD;

void appendUTF8(std::string& out, uint32_t scalar) {
    if (scalar < 0x80) {
        out += static_cast<char>(scalar);
    } else if (scalar < 0x800) {
        out += static_cast<char>(0xC0 | (scalar >> 6));
        out += static_cast<char>(0x80 | (scalar & 0x3F));
    } else if (scalar < 0x10000) {
        out += static_cast<char>(0xE0 | (scalar >> 12));
        out += static_cast<char>(0x80 | ((scalar >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (scalar & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (scalar >> 18));
        out += static_cast<char>(0x80 | ((scalar >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((scalar >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (scalar & 0x3F));
    }
}

bool isHighSurrogate(uint32_t unit) {
    return unit >= 0xD800 && unit <= 0xDBFF;
}
bool isLowSurrogate(uint32_t unit) {
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

}  // namespace

void appendUInt16LE(Bytes& bytes, uint16_t value) {
    bytes.push_back(static_cast<uint8_t>(value));
    bytes.push_back(static_cast<uint8_t>(value >> 8));
}

void appendUInt32LE(Bytes& bytes, uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<uint8_t>(value >> shift));
}

void appendUInt64LE(Bytes& bytes, uint64_t value) {
    for (int shift = 0; shift < 64; shift += 8) bytes.push_back(static_cast<uint8_t>(value >> shift));
}

void requireBytes(size_t count, ByteView bytes, size_t offset) {
    const int64_t remaining = static_cast<int64_t>(bytes.size()) - static_cast<int64_t>(offset);
    if (remaining < static_cast<int64_t>(count)) {
        throw WireCodingError::truncated(static_cast<int64_t>(count), remaining);
    }
}

void requireHeader(ByteView bytes, size_t length, uint32_t magic) {
    requireBytes(length, bytes, 0);
    const uint32_t actual = readUInt32LE(bytes, 0);
    if (actual != magic) throw WireCodingError::invalidMagic(magic, actual);
}

uint64_t ByteCursor::readUInt64LE() {
    requireBytes(8, bytes, position);
    const uint64_t value = kavro::readUInt64LE(bytes, position);
    position += 8;
    return value;
}

Bytes utf16LEData(std::string_view text) {
    // Once sanitized the text is well-formed UTF-8, so the decoding below needs no checks.
    const std::string valid = sanitizedUTF8(text);
    Bytes out;
    out.reserve(valid.size() * 2 + 2);
    const auto* s = reinterpret_cast<const unsigned char*>(valid.data());
    size_t i = 0;
    while (i < valid.size()) {
        uint32_t scalar = s[i];
        size_t length = 1;
        if (scalar >= 0xF0) {
            scalar &= 0x07;
            length = 4;
        } else if (scalar >= 0xE0) {
            scalar &= 0x0F;
            length = 3;
        } else if (scalar >= 0xC0) {
            scalar &= 0x1F;
            length = 2;
        }
        for (size_t j = 1; j < length; ++j) scalar = (scalar << 6) | (s[i + j] & 0x3F);
        i += length;
        if (scalar > 0xFFFF) {
            const uint32_t offset = scalar - 0x10000;
            appendUInt16LE(out, static_cast<uint16_t>(0xD800 | (offset >> 10)));
            appendUInt16LE(out, static_cast<uint16_t>(0xDC00 | (offset & 0x3FF)));
        } else {
            appendUInt16LE(out, static_cast<uint16_t>(scalar));
        }
    }
    appendUInt16LE(out, 0);
    return out;
}

std::string decodeUTF16LE(ByteView bytes) {
    if (bytes.size() % 2 != 0) throw WireCodingError::invalidUTF16();
    std::string out;
    out.reserve(bytes.size());
    const size_t unitCount = bytes.size() / 2;
    for (size_t i = 0; i < unitCount; ++i) {
        const uint32_t unit = readUInt16LE(bytes, i * 2);
        if (unit == 0) break;
        if (isHighSurrogate(unit) && i + 1 < unitCount) {
            const uint32_t next = readUInt16LE(bytes, (i + 1) * 2);
            if (isLowSurrogate(next)) {
                appendUTF8(out, 0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00));
                ++i;
                continue;
            }
        }
        appendUTF8(out, isHighSurrogate(unit) || isLowSurrogate(unit) ? replacementCharacter : unit);
    }
    return out;
}

}  // namespace kavro
