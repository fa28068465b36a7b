#include <gtest/gtest.h>

#include "WireTestSupport.h"
#include "wire/AudioPacketHeader.h"

namespace kavro::test {
namespace {

TEST(AudioPacketHeader, GoldenBytes) {
    struct Case {
        AudioPacketHeader header;
        std::string bytes;
    };
    const std::vector<Case> cases = {
        {{2, 5, 1920, 48000, 2, 16, 1, 4, 192000},
         "52 4B 56 41 02 00 20 00  05 00 00 00  80 07 00 00  80 BB 00 00  02 00 10 00 01 00 04 00  00 EE 02 "
         "00"},
        {{1, 0, 18, 44100, 1, 8, 1, 1, 44100},
         "52 4B 56 41 01 00 20 00  00 00 00 00  12 00 00 00  44 AC 00 00  01 00 08 00 01 00 01 00  44 AC 00 "
         "00"},
        {{9, 0xFFFFFFFF, 0, 0, 0xFFFF, 0, 0xFFFE, 0, 0xFFFFFFFF},
         "52 4B 56 41 09 00 20 00  FF FF FF FF  00 00 00 00  00 00 00 00  FF FF 00 00 FE FF 00 00  FF FF FF "
         "FF"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.header.encode(), hexBytes(c.bytes)) << c.bytes;
        EXPECT_EQ(AudioPacketHeader::decode(concat({hexBytes(c.bytes), patternBytes(7)})), c.header)
            << c.bytes;
    }
}

TEST(AudioPacketHeader, ReadErrors) {
    const Bytes good = AudioPacketHeader{2, 5, 1920, 48000, 2, 16, 1, 4, 192000}.encode();
    Bytes size33 = good;
    size33[6] = 33;
    Bytes magic = good;
    magic[3] = 0x56;
    struct Case {
        Bytes bytes;
        std::string error;
    };
    const std::vector<Case> cases = {
        {Bytes(good.begin(), good.begin() + 31), "truncated packet: expected 32 bytes, remaining 31"},
        {size33, "invalid header size: expected 32, actual 33"},
        {magic, "invalid magic: expected 0x41564B52, actual 0x56564B52"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(wireErrorOf([&] { AudioPacketHeader::decode(c.bytes); }).description(), c.error);
    }
}

TEST(AudioFormatBlock, ClampsEveryField) {
    struct Case {
        KavroAudioFormat format;
        std::string bytes;
    };
    const std::vector<Case> cases = {
        {{48000, 2, 16, 1}, "01 00 02 00 80 BB 00 00 00 EE 02 00 04 00 10 00 00 00"},
        {{22050, 1, 8, 1}, "01 00 01 00 22 56 00 00 22 56 00 00 01 00 08 00 00 00"},
        {{48000, 2, 24, 1}, "01 00 02 00 80 BB 00 00 00 65 04 00 06 00 18 00 00 00"},
        {{48000, 2, 4, 1}, "01 00 02 00 80 BB 00 00 00 77 01 00 02 00 04 00 00 00"},  // under 8 bits: 1 byte
        {{-1, 2, 16, 1}, "01 00 02 00 00 00 00 00 00 00 00 00 04 00 10 00 00 00"},
        {{48000, 70000, 16, 1}, "01 00 FF FF 80 BB 00 00 FF FF FF FF FF FF 10 00 00 00"},
        {{1, 70000, 8, -3}, "00 00 FF FF 01 00 00 00 70 11 01 00 FF FF 08 00 00 00"},
        {{5000000000, 1, 16, 70000}, "FF FF 01 00 FF FF FF FF FF FF FF FF 02 00 10 00 00 00"},
        {{48000, -2, -16, 1}, "01 00 00 00 80 BB 00 00 00 00 00 00 00 00 00 00 00 00"},
        {{INT64_MAX, INT64_MAX, INT64_MAX, 1}, "01 00 FF FF FF FF FF FF FF FF FF FF FF FF FF FF 00 00"},
        {{INT64_MAX, INT64_MIN, 16, 1}, "01 00 00 00 FF FF FF FF 00 00 00 00 00 00 10 00 00 00"},
    };
    for (const Case& c : cases) {
        const Bytes block = encoded(c.format);
        EXPECT_EQ(block.size(), audioFormatBlockLength);
        EXPECT_EQ(block, hexBytes(c.bytes)) << c.bytes;
    }
}

}  // namespace
}  // namespace kavro::test
