#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "audio/ScreenAudioPCMConverter.h"
#include "support/fakes/FakeSystemAudioCapture.h"

namespace kavro::test {
namespace {

// Left and right of frame i of interleaved s16le output.
std::pair<int16_t, int16_t> frameAt(const Bytes& pcm, size_t i) {
    auto at = [&](size_t offset) {
        return static_cast<int16_t>(static_cast<uint16_t>(pcm[offset] | (pcm[offset + 1] << 8)));
    };
    return {at(i * 4), at(i * 4 + 2)};
}

TEST(ScreenAudioPCMConverterTest, SampleValuesLayoutsAndChannels) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float infinity = std::numeric_limits<float>::infinity();
    struct Case {
        std::string name;
        bool isFloat;
        bool nonInterleaved;
        uint32_t channels;
        std::vector<double> left;   // channel 0 per frame
        std::vector<double> right;  // channel 1 (ignored for mono)
        std::vector<std::pair<int16_t, int16_t>> expected;
    };
    const std::vector<Case> cases = {
        {"float planar rounds half away from zero",
         true,
         true,
         2,
         {1.0, -1.0, 0.5, -0.5, 2.0, -3.0},
         {0, 0, 0, 0, 0, 0},
         {{32767, 0}, {-32768, 0}, {16384, 0}, {-16384, 0}, {32767, 0}, {-32768, 0}}},
        {"float interleaved", true, false, 2, {0.25, -0.25}, {-1.0, 1.0}, {{8192, -32768}, {-8192, 32767}}},
        {"not-a-number and infinity become silence",
         true,
         false,
         2,
         {nan, infinity},
         {0.5, -infinity},
         {{0, 16384}, {0, 0}}},
        {"16-bit through float",
         false,
         false,
         2,
         {32767, -32768, 16384},
         {0, 1, -16384},
         {{32766, 0}, {-32768, 1}, {16384, -16384}}},
        {"16-bit planar", false, true, 2, {100, -100}, {-200, 200}, {{100, -200}, {-100, 200}}},
        {"mono float copied to both sides",
         true,
         false,
         1,
         {0.5, -0.5},
         {},
         {{16384, 16384}, {-16384, -16384}}},
        {"mono planar copied to both sides", false, true, 1, {-7}, {}, {{-7, -7}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto buffer = makeSampleBuffer(static_cast<int64_t>(c.left.size()), c.channels, c.isFloat,
                                       c.nonInterleaved, [&](int64_t i, uint32_t channel) {
                                           return channel == 0 ? c.left[static_cast<size_t>(i)]
                                                               : c.right[static_cast<size_t>(i)];
                                       });
        const Bytes pcm = ScreenAudioPCMConverter::convert(buffer);
        ASSERT_EQ(pcm.size(), c.expected.size() * 4);
        for (size_t i = 0; i < c.expected.size(); ++i)
            EXPECT_EQ(frameAt(pcm, i), c.expected[i]) << "frame " << i;
    }
}

TEST(ScreenAudioPCMConverterTest, SurroundKeepsTheFirstTwoChannelsAndShortBuffersReadAsSilence) {
    auto surround = makeSampleBuffer(2, 6, true, false, [](int64_t i, uint32_t channel) {
        return channel == 0 ? 0.5 : channel == 1 ? -0.5 : 1.0;
    });
    Bytes pcm = ScreenAudioPCMConverter::convert(surround);
    EXPECT_EQ(frameAt(pcm, 1), std::make_pair(int16_t{16384}, int16_t{-16384}));

    // A planar buffer whose second channel is missing and whose first is cut short.
    auto planar = makeSampleBuffer(3, 2, false, true, [](int64_t, uint32_t) { return 1000; });
    planar.buffers.resize(1);
    planar.buffers[0].resize(4);  // two of three frames
    pcm = ScreenAudioPCMConverter::convert(planar);
    ASSERT_EQ(pcm.size(), 12u);
    EXPECT_EQ(frameAt(pcm, 0), std::make_pair(int16_t{1000}, int16_t{1000}));  // right from the last buffer
    EXPECT_EQ(frameAt(pcm, 2), std::make_pair(int16_t{0}, int16_t{0}));
}

TEST(ScreenAudioPCMConverterTest, RefusedBuffers) {
    auto base = [] { return makeSampleBuffer(4, 2, true, false, [](int64_t, uint32_t) { return 0.1; }); };
    struct Case {
        std::string name;
        std::function<void(platform::AudioSampleBuffer&)> change;
        std::string description;
    };
    const std::vector<Case> cases = {
        {"no format", [](auto& b) { b.hasFormat = false; }, "Audio sample has no format description"},
        {"44.1 kHz", [](auto& b) { b.sampleRate = 44100; }, "Unsupported audio format: sampleRate=44100.0"},
        {"fractional rate", [](auto& b) { b.sampleRate = 47999.5; },
         "Unsupported audio format: sampleRate=47999.5"},
        {"no channels", [](auto& b) { b.channels = 0; }, "Unsupported audio format: channels=0"},
        {"24-bit integer",
         [](auto& b) {
             b.formatFlags = platform::audioFormatFlagIsSignedInteger | platform::audioFormatFlagIsPacked;
             b.bitsPerChannel = 24;
         },
         "Unsupported audio format: formatID=1819304813 flags=0xc bits=24"},
        {"unsigned 16-bit",
         [](auto& b) {
             b.formatFlags = platform::audioFormatFlagIsPacked;
             b.bitsPerChannel = 16;
         },
         "Unsupported audio format: formatID=1819304813 flags=0x8 bits=16"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto buffer = base();
        c.change(buffer);
        try {
            ScreenAudioPCMConverter::convert(buffer);
            ADD_FAILURE() << "converted";
        } catch (const ScreenAudioPCMConverterError& error) {
            EXPECT_EQ(error.localizedDescription(), c.description);
        }
    }
    auto empty = base();
    empty.frameCount = 0;
    EXPECT_TRUE(ScreenAudioPCMConverter::convert(empty).empty());
}

}  // namespace
}  // namespace kavro::test
