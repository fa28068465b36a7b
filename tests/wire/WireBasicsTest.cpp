#include <gtest/gtest.h>

#include "WireTestSupport.h"
#include "wire/LittleEndian.h"
#include "wire/WireCodingError.h"

namespace kavro::test {
namespace {

TEST(WireCodingError, TextForms) {
    struct Case {
        WireCodingError error;
        std::string text;
    };
    const std::vector<Case> cases = {
        {WireCodingError::truncated(4, 2), "truncated packet: expected 4 bytes, remaining 2"},
        {WireCodingError::truncated(8, -3), "truncated packet: expected 8 bytes, remaining -3"},
        {WireCodingError::invalidMagic(0x564B524D, 0x12AB),
         "invalid magic: expected 0x564B524D, actual 0x000012AB"},
        {WireCodingError::invalidMagic(0x4D564B52, 0xFFFFFFFF),
         "invalid magic: expected 0x4D564B52, actual 0xFFFFFFFF"},
        {WireCodingError::invalidVersion(3, 2), "invalid version: expected 3, actual 2"},
        {WireCodingError::invalidHeaderSize(60, 64), "invalid header size: expected 60, actual 64"},
        {WireCodingError::invalidValue("video frame size is zero"),
         "invalid value: video frame size is zero"},
        {WireCodingError::payloadTooLarge(268501052, 100), "payload too large: limit 268501052, actual 100"},
        {WireCodingError::invalidUTF8(), "invalid UTF-8 payload"},
        {WireCodingError::invalidUTF16(), "invalid UTF-16LE payload"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.error.description(), c.text);
        EXPECT_STREQ(c.error.what(), c.text.c_str());
    }
}

TEST(WireCodingError, EqualityComparesCaseAndPayloads) {
    EXPECT_EQ(WireCodingError::payloadTooLarge(10, 11), WireCodingError::payloadTooLarge(10, 11));
    EXPECT_NE(WireCodingError::payloadTooLarge(10, 11), WireCodingError::payloadTooLarge(10, 12));
    EXPECT_NE(WireCodingError::invalidVersion(3, 2), WireCodingError::invalidHeaderSize(3, 2));
    EXPECT_EQ(WireCodingError::invalidValue("a"), WireCodingError::invalidValue("a"));
    EXPECT_NE(WireCodingError::invalidValue("a"), WireCodingError::invalidValue("b"));
    EXPECT_NE(WireCodingError::invalidUTF8(), WireCodingError::invalidUTF16());
}

TEST(LittleEndian, AppendsLowByteFirst) {
    Bytes bytes;
    appendUInt16LE(bytes, 258);
    appendUInt32LE(bytes, 0x564B524D);
    appendUInt64LE(bytes, 0x0102030405060708);
    EXPECT_EQ(bytes, hexBytes("02 01  4D 52 4B 56  08 07 06 05 04 03 02 01"));
    EXPECT_EQ(readUInt16LE(bytes, 0), 258);
    EXPECT_EQ(readUInt32LE(bytes, 2), 0x564B524Du);
    EXPECT_EQ(readUInt64LE(bytes, 6), 0x0102030405060708u);
}

TEST(LittleEndian, RequireBytesReportsWhatRemains) {
    const Bytes ten(10);
    EXPECT_NO_THROW(requireBytes(4, ten, 6));
    EXPECT_NO_THROW(requireBytes(0, ten, 10));
    struct Case {
        size_t count;
        size_t offset;
        WireCodingError error;
    };
    for (const Case& c : std::vector<Case>{{4, 8, WireCodingError::truncated(4, 2)},
                                           {1, 10, WireCodingError::truncated(1, 0)},
                                           {2, 13, WireCodingError::truncated(2, -3)}}) {
        EXPECT_EQ(wireErrorOf([&] { requireBytes(c.count, ten, c.offset); }), c.error);
    }
    EXPECT_EQ(WireCodingError::truncated(4, 2).description(),
              "truncated packet: expected 4 bytes, remaining 2");
}

TEST(LittleEndian, CursorReadsAndStaysOnFailure) {
    const Bytes bytes = hexBytes("FF FF FF FF 01 02 03 04 05 06 07 08");
    ByteCursor cursor{bytes, 4};
    EXPECT_EQ(cursor.readUInt64LE(), 0x0807060504030201u);
    EXPECT_EQ(cursor.position, 12u);
    EXPECT_EQ(wireErrorOf([&] { cursor.readUInt64LE(); }), WireCodingError::truncated(8, 0));
    EXPECT_EQ(cursor.position, 12u);
}

TEST(UTF16LE, Encoding) {
    struct Case {
        std::string text;
        std::string bytes;
    };
    const std::vector<Case> cases = {
        {"A", "41 00 00 00"},
        {"", "00 00"},
        {"\xF0\x9F\x98\x80", "3D D8 00 DE 00 00"},      // U+1F600
        {"\xC3\xA9\xE4\xB8\xAD", "E9 00 2D 4E 00 00"},  // é 中
        {"a\xFF", "61 00 FD FF 00 00"},                 // ill-formed UTF-8 becomes U+FFFD
    };
    for (const Case& c : cases) EXPECT_EQ(utf16LEData(c.text), hexBytes(c.bytes)) << c.bytes;
}

TEST(UTF16LE, Decoding) {
    struct Case {
        std::string bytes;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"", ""},
        {"41 00 00 00 42 00", "A"},  // stops at the zero unit
        {"41 00 42 00", "AB"},       // no zero unit: everything
        {"3D D8 00 DE", "\xF0\x9F\x98\x80"},
        {"00 D8", "\xEF\xBF\xBD"},  // lone high surrogate
        {"00 DE 3D D8 41 00",
         "\xEF\xBF\xBD\xEF\xBF\xBD"
         "A"},  // reversed pair
        {"00 D8 41 00",
         "\xEF\xBF\xBD"
         "A"},
    };
    for (const Case& c : cases) EXPECT_EQ(decodeUTF16LE(hexBytes(c.bytes)), c.text) << c.bytes;
    EXPECT_EQ(wireErrorOf([] { decodeUTF16LE(hexBytes("41 00 42")); }), WireCodingError::invalidUTF16());
}

TEST(UTF16LE, RoundTripsText) {
    for (std::string text : {"clipboard", "\xE4\xBD\xA0\xE5\xA5\xBD, \xF0\x9F\x98\x80!", "line\r\nbreak"}) {
        EXPECT_EQ(decodeUTF16LE(utf16LEData(text)), text);
    }
}

}  // namespace
}  // namespace kavro::test
