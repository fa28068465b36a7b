#include <gtest/gtest.h>

#include "../wire/WireTestSupport.h"
#include "H264TestStreams.h"
#include "platform/H264SequenceParameterSet.h"
#include "support/H264ParameterSets.h"
#include "support/LogCapture.h"
#include "video_receive/H264AnnexB.h"

namespace kavro::test {
namespace {

Bytes firstSPS(const Bytes& accessUnit) {
    for (const auto& unit : H264AnnexB::split(accessUnit)) {
        if (unit.type == h264NALType::sps) return unit.payload;
    }
    return {};
}

TEST(H264SequenceParameterSet, SizesOfEncodedStreamsIncludingCropping) {
    LogCapture log;
    // The coded size is whole macroblocks, what a decoder allocates.
    struct Case {
        int width, height, codedWidth, codedHeight;
    };
    const Case cases[] = {
        {320, 180, 320, 192}, {1920, 1080, 1920, 1088}, {256, 144, 256, 144}, {66, 34, 80, 48}};
    for (const auto& c : cases) {
        auto stream = encodeH264TestStream(c.width, c.height, 1);
        auto info = platform::readH264SequenceParameterSet(firstSPS(stream.accessUnits[0]));
        ASSERT_TRUE(info) << c.width << "x" << c.height;
        EXPECT_EQ(info->width, c.width);
        EXPECT_EQ(info->height, c.height);
        EXPECT_EQ(info->codedWidth, c.codedWidth);
        EXPECT_EQ(info->codedHeight, c.codedHeight);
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
        {"wider than the limit", baselineSequenceParameterSet(1025, 4)},
        {"taller than the limit", baselineSequenceParameterSet(4, 1025)},
    };
    auto largest = platform::readH264SequenceParameterSet(baselineSequenceParameterSet(1024, 1024));
    ASSERT_TRUE(largest);
    EXPECT_EQ(largest->width, 16384);
    EXPECT_EQ(largest->height, 16384);
    for (const auto& c : cases) {
        EXPECT_FALSE(platform::readH264SequenceParameterSet(c.unit)) << c.name;
    }
}

}  // namespace
}  // namespace kavro::test
