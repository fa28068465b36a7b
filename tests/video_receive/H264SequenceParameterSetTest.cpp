#include <gtest/gtest.h>

#include "../wire/WireTestSupport.h"
#include "H264TestStreams.h"
#include "platform/H264SequenceParameterSet.h"
#include "support/LogCapture.h"
#include "video_receive/H264AnnexB.h"

namespace kavro::test {
namespace {

// A baseline SPS: picture order type 2, frame macroblocks only, no cropping, no VUI.
Bytes baselineSPS(uint32_t widthInMacroblocks, uint32_t heightInMacroblocks) {
    std::vector<bool> bits;
    auto put = [&](uint32_t value, int count) {
        for (int i = count - 1; i >= 0; --i) bits.push_back((value >> i) & 1);
    };
    auto ue = [&](uint32_t value) {
        uint32_t coded = value + 1;
        int length = 0;
        while ((coded >> length) > 1) ++length;
        put(0, length);
        put(coded, length + 1);
    };
    put(66, 8);
    put(0, 8);
    put(31, 8);
    ue(0);
    ue(0);
    ue(2);
    ue(1);
    put(0, 1);
    ue(widthInMacroblocks - 1);
    ue(heightInMacroblocks - 1);
    put(1, 1);
    put(1, 1);
    put(0, 1);
    put(0, 1);
    put(1, 1);  // stop bit
    while (bits.size() % 8) bits.push_back(false);
    Bytes unit = {0x67};
    for (size_t i = 0; i < bits.size(); i += 8) {
        uint8_t byte = 0;
        for (size_t j = 0; j < 8; ++j) byte = static_cast<uint8_t>((byte << 1) | bits[i + j]);
        unit.push_back(byte);
    }
    return unit;
}

Bytes firstSPS(const Bytes& accessUnit) {
    for (const auto& unit : H264AnnexB::split(accessUnit)) {
        if (unit.type == h264NALType::sps) return unit.payload;
    }
    return {};
}

TEST(H264SequenceParameterSet, SizesOfEncodedStreamsIncludingCropping) {
    LogCapture log;
    const std::pair<int, int> sizes[] = {{320, 180}, {1920, 1080}, {256, 144}, {66, 34}};
    for (auto [width, height] : sizes) {
        auto stream = encodeH264TestStream(width, height, 1);
        auto info = platform::readH264SequenceParameterSet(firstSPS(stream.accessUnits[0]));
        ASSERT_TRUE(info) << width << "x" << height;
        EXPECT_EQ(info->width, width);
        EXPECT_EQ(info->height, height);
        EXPECT_EQ(info->profileIDC, 100);
        EXPECT_EQ(info->chromaFormatIDC, 1);
    }
}

TEST(H264SequenceParameterSet, RefusesWhatIsNoUsablePicture) {
    LogCapture log;
    Bytes valid = firstSPS(encodeH264TestStream(320, 180, 1).accessUnits[0]);
    struct Case {
        const char* name;
        Bytes unit;
    };
    const Case cases[] = {
        {"empty", {}},
        {"a PPS", hexBytes("68 EE 3C 80")},
        {"cut after the level", Bytes(valid.begin(), valid.begin() + 4)},
        {"cut before the size", Bytes(valid.begin(), valid.begin() + 6)},
        {"wider than the limit", baselineSPS(1025, 4)},
        {"taller than the limit", baselineSPS(4, 1025)},
    };
    auto largest = platform::readH264SequenceParameterSet(baselineSPS(1024, 1024));
    ASSERT_TRUE(largest);
    EXPECT_EQ(largest->width, 16384);
    EXPECT_EQ(largest->height, 16384);
    for (const auto& c : cases) {
        EXPECT_FALSE(platform::readH264SequenceParameterSet(c.unit)) << c.name;
    }
}

}  // namespace
}  // namespace kavro::test
