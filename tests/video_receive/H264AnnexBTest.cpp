#include <gtest/gtest.h>

#include "../wire/WireTestSupport.h"
#include "video_receive/H264AnnexB.h"

namespace kavro::test {
namespace {

H264AnnexBError annexBErrorOf(const std::function<void()>& body) {
    try {
        body();
    } catch (const H264AnnexBError& error) {
        return error;
    }
    ADD_FAILURE() << "no H264AnnexBError thrown";
    return H264AnnexBError::nalUnitTooLarge(-1);
}

TEST(H264AnnexB, FindStartCode) {
    struct Case {
        const char* bytes;
        size_t from;
        std::optional<H264StartCode> expected;
    };
    const Case cases[] = {
        {"00 00 01 65", 0, H264StartCode{0, 3}},
        {"00 00 00 01 65", 0, H264StartCode{0, 4}},
        {"AA 00 00 01 65", 0, H264StartCode{1, 3}},
        {"00 00 01 65 00 00 00 01 41", 1, H264StartCode{4, 4}},
        {"00 00 00 01", 1, H264StartCode{1, 3}},
        {"00 00", 0, std::nullopt},     // shorter than 3 bytes
        {"00 00 01", 1, std::nullopt},  // from >= count - 2
        {"00 00 00 00 02 01", 0, std::nullopt},
        {"00 00 00", 0, std::nullopt},  // 4-byte code cut off at the end
    };
    for (const auto& c : cases) {
        EXPECT_EQ(H264AnnexB::findStartCode(hexBytes(c.bytes), c.from), c.expected)
            << c.bytes << " from " << c.from;
    }
}

TEST(H264AnnexB, SplitsMixedStartCodesAndRebuildsOnlySlices) {
    const Bytes accessUnit = hexBytes("00 00 00 01 67 64 00 28 00 00 00 01 68 EE 3C 80 00 00 01 65 88 84 21");
    auto units = H264AnnexB::split(accessUnit);
    ASSERT_EQ(units.size(), 3u);
    EXPECT_EQ(units[0], (H264NALUnit{7, hexBytes("67 64 00 28")}));
    EXPECT_EQ(units[1], (H264NALUnit{8, hexBytes("68 EE 3C 80")}));
    EXPECT_EQ(units[2], (H264NALUnit{5, hexBytes("65 88 84 21")}));
    EXPECT_EQ(H264AnnexB::lengthPrefixedAccessUnit(units), hexBytes("00 00 00 04 65 88 84 21"));
}

TEST(H264AnnexB, SplitEdgeCases) {
    struct Case {
        const char* name;
        const char* bytes;
        std::vector<const char*> payloads;
    };
    const Case cases[] = {
        {"trailing zeros before the next start code",
         "00 00 01 41 9A 80 00 00 00 00 01 06 05",
         {"41 9A 80", "06 05"}},
        {"start codes back to back", "00 00 01 00 00 01 65 01", {"65 01"}},
        {"leading bytes before the first start code", "12 34 00 00 01 41 01", {"41 01"}},
        {"zeros at the end of the last unit", "00 00 01 41 01 00 00", {"41 01"}},
        {"a unit of zeros only is skipped",
         "00 00 01 41 02 00 00 01 00 00 00 00 00 01 09 F0",
         {"41 02", "09 F0"}},
    };
    for (const auto& c : cases) {
        std::vector<Bytes> expected;
        for (const char* payload : c.payloads) expected.push_back(hexBytes(payload));
        std::vector<Bytes> actual;
        for (const auto& unit : H264AnnexB::split(hexBytes(c.bytes))) actual.push_back(unit.payload);
        EXPECT_EQ(actual, expected) << c.name;
    }
}

TEST(H264AnnexB, TypeIsTheLowFiveBits) {
    auto units = H264AnnexB::split(hexBytes("00 00 01 65 01 00 00 01 41 01 00 00 01 FF 01"));
    ASSERT_EQ(units.size(), 3u);
    EXPECT_EQ(units[0].type, 5);
    EXPECT_EQ(units[1].type, 1);
    EXPECT_EQ(units[2].type, 31);
}

TEST(H264AnnexB, Failures) {
    struct Case {
        const char* name;
        std::function<void()> body;
        H264AnnexBError expected;
        const char* description;
    };
    const Case cases[] = {
        {"no start code", [] { H264AnnexB::split(hexBytes("65 88 84 00 00 02")); },
         H264AnnexBError::noStartCode(), "H.264 Annex-B start code not found"},
        {"empty input", [] { H264AnnexB::split({}); }, H264AnnexBError::noStartCode(),
         "H.264 Annex-B start code not found"},
        {"only a start code", [] { H264AnnexB::split(hexBytes("00 00 00 01")); },
         H264AnnexBError::emptyAccessUnit(), "H.264 access unit contains no decodable NAL units"},
        {"start codes and zeros", [] { H264AnnexB::split(hexBytes("00 00 01 00 00 00 00 01 00 00")); },
         H264AnnexBError::emptyAccessUnit(), "H.264 access unit contains no decodable NAL units"},
        {"parameter sets and delimiters only",
         [] {
             H264AnnexB::lengthPrefixedAccessUnit(
                 {{7, hexBytes("67 42")}, {8, hexBytes("68 CE")}, {9, hexBytes("09 F0")}, {1, {}}});
         },
         H264AnnexBError::emptyAccessUnit(), "H.264 access unit contains no decodable NAL units"},
    };
    for (const auto& c : cases) {
        auto error = annexBErrorOf(c.body);
        EXPECT_EQ(error, c.expected) << c.name;
        EXPECT_EQ(error.description(), c.description) << c.name;
    }
    EXPECT_EQ(H264AnnexBError::nalUnitTooLarge(4294967296).description(),
              "H.264 NAL unit is too large: 4294967296 bytes");
}

TEST(H264AnnexB, LengthPrefixKeepsSEIAndOrder) {
    std::vector<H264NALUnit> units = {
        {9, hexBytes("09 F0")}, {6, hexBytes("06 05 01")}, {5, Bytes(300, 0x65)}, {5, hexBytes("65 AA")}};
    Bytes expected = hexBytes("00 00 00 03 06 05 01 00 00 01 2C");
    expected.insert(expected.end(), 300, 0x65);
    auto tail = hexBytes("00 00 00 02 65 AA");
    expected.insert(expected.end(), tail.begin(), tail.end());
    EXPECT_EQ(H264AnnexB::lengthPrefixedAccessUnit(units), expected);
}

}  // namespace
}  // namespace kavro::test
