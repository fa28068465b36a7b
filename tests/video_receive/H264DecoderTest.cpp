#include <gtest/gtest.h>

#include "../wire/WireTestSupport.h"
#include "H264TestStreams.h"
#include "platform/linux/codecs/LibavcodecH264Decompression.h"
#include "support/H264ParameterSets.h"
#include "support/LogCapture.h"
#include "support/ManualExecutor.h"
#include "support/fakes/FakeH264Decompression.h"
#include "video_receive/H264Decoder.h"

namespace kavro::test {
namespace {

using Kind = VideoDecoderEvent::Kind;

VideoFrame packetOf(Bytes payload, uint32_t frameID) {
    VideoFrame frame;
    frame.header.frameID = frameID;
    frame.payload = std::move(payload);
    return frame;
}

// Annex B access units for the scripted engine (its format ignores the set contents).
const Bytes keyFrame = hexBytes("00 00 00 01 67 42 00 1F 00 00 00 01 68 CE 38 80 00 00 01 65 88 80");
const Bytes otherSPSKeyFrame = hexBytes("00 00 00 01 67 42 00 28 00 00 00 01 68 CE 38 80 00 00 01 65 88 80");
const Bytes deltaFrame = hexBytes("00 00 00 01 41 9A 02");

std::string describe(const VideoDecoderEvent& event) {
    switch (event.kind) {
        case Kind::configured:
            return "configured " + std::to_string(event.width) + "x" + std::to_string(event.height);
        case Kind::error:
            return "error " + event.message;
        case Kind::waitingForParameterSets:
            return "waitingForParameterSets";
        case Kind::formatChanged:
            return "formatChanged";
        case Kind::waitingForIDR:
            return "waitingForIDR";
    }
    return "?";
}

struct DecoderFixture : ::testing::Test {
    LogCapture log;
    std::shared_ptr<ManualExecutor> queue = std::make_shared<ManualExecutor>();
    std::shared_ptr<FakeH264DecompressionFactory> fake = std::make_shared<FakeH264DecompressionFactory>();
    std::shared_ptr<H264Decoder> decoder;
    std::vector<std::string> events;
    std::vector<uint32_t> frames;
    std::vector<PixelBufferRef> pictures;

    void useEngine(std::shared_ptr<platform::H264DecompressionFactory> factory) {
        decoder = H264Decoder::create({queue, std::move(factory)});
    }
    void start(uint64_t generation = 1) {
        if (!decoder) useEngine(fake);
        decoder->start(
            SessionGeneration(generation),
            [this](const DecodedVideoFrame& frame) {
                frames.push_back(frame.frameID);
                pictures.push_back(frame.pixelBuffer);
            },
            [this](const VideoDecoderEvent& event, SessionGeneration generation) {
                events.push_back(describe(event) + " g" + std::to_string(generation.rawValue));
            });
        queue->runPending();
    }
    void decode(const Bytes& payload, uint32_t frameID, uint64_t generation = 1) {
        decoder->decode(packetOf(payload, frameID), SessionGeneration(generation));
        queue->runPending();
    }
    std::vector<std::string> takeEvents() { return std::exchange(events, {}); }
};

TEST_F(DecoderFixture, OwnEncoderStreamDecodesFrameExactInOrder) {
    useEngine(std::make_shared<platform::LibavcodecH264DecompressionFactory>());
    start();
    auto stream = encodeH264TestStream(320, 180, 24, 10);
    for (size_t i = 0; i < stream.accessUnits.size(); ++i) decode(stream.accessUnits[i], 100 + i);

    // One rebuild for the run: the repeated parameter sets of later key frames are the cached ones.
    EXPECT_EQ(takeEvents(), (std::vector<std::string>{"formatChanged g1", "configured 320x180 g1"}));
    ASSERT_EQ(frames.size(), stream.accessUnits.size());
    for (size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i], 100 + i);
        const auto& picture = *pictures[i];
        ASSERT_EQ(picture.format(), PixelFormat::nv12);
        ASSERT_EQ(picture.width(), 320);
        ASSERT_EQ(picture.height(), 180);
        EXPECT_EQ(picture.colorRange, ColorRange::full);
        EXPECT_EQ(picture.colorMatrix, ColorMatrix::bt709);
        const double own = lumaPSNR(picture, *stream.sources[i]);
        EXPECT_GT(own, 35.0) << "frame " << i;
        if (i > 0) {
            EXPECT_GT(own, lumaPSNR(picture, *stream.sources[i - 1]) + 6.0) << "frame " << i;
        }
    }
}

TEST_F(DecoderFixture, StreamWithoutParameterSetsWaitsForThemThenForAnIDR) {
    useEngine(std::make_shared<platform::LibavcodecH264DecompressionFactory>());
    start();
    auto first = encodeH264TestStream(320, 180, 4);
    auto second = encodeH264TestStream(256, 144, 3);

    // Delta frames of a stream joined in the middle.
    decode(first.accessUnits[1], 1);
    decode(first.accessUnits[2], 2);
    EXPECT_EQ(takeEvents(),
              (std::vector<std::string>{"waitingForParameterSets g1", "waitingForParameterSets g1"}));

    // Parameter sets of a new size arrive without their IDR slice: built, but waiting.
    std::vector<H264NALUnit> units = H264AnnexB::split(second.accessUnits[0]);
    Bytes setsOnly;
    for (const auto& unit : units) {
        if (unit.type != h264NALType::sps && unit.type != h264NALType::pps) continue;
        setsOnly.insert(setsOnly.end(), {0, 0, 0, 1});
        setsOnly.insert(setsOnly.end(), unit.payload.begin(), unit.payload.end());
    }
    decode(setsOnly, 3);
    decode(second.accessUnits[1], 4);
    EXPECT_EQ(takeEvents(), (std::vector<std::string>{"formatChanged g1", "configured 256x144 g1",
                                                      "waitingForIDR g1", "waitingForIDR g1"}));
    EXPECT_TRUE(frames.empty());

    decode(second.accessUnits[0], 5);
    decode(second.accessUnits[1], 6);
    decode(second.accessUnits[2], 7);
    EXPECT_TRUE(takeEvents().empty());
    EXPECT_EQ(frames, (std::vector<uint32_t>{5, 6, 7}));
}

TEST_F(DecoderFixture, CorruptUnitsRaiseEventsAndRecoverAtTheNextIDR) {
    useEngine(std::make_shared<platform::LibavcodecH264DecompressionFactory>());
    start();
    auto stream = encodeH264TestStream(320, 180, 12, 6);
    decode(stream.accessUnits[0], 0);
    decode(stream.accessUnits[1], 1);
    takeEvents();

    decode(hexBytes("65 88 84 21 00 00 02"), 2);  // no start code
    decode(stream.accessUnits[2], 3);             // dropped: waiting for an IDR
    EXPECT_EQ(takeEvents(),
              (std::vector<std::string>{"error H.264 Annex-B start code not found g1", "waitingForIDR g1"}));

    // Slices with their data overwritten, and a parameter set of noise: events, no crash.
    decode(stream.accessUnits[6], 6);
    for (int index : {7, 8}) {
        Bytes damaged = stream.accessUnits[index];
        for (size_t i = 8; i < damaged.size(); i += 3) damaged[i] = static_cast<uint8_t>(damaged[i] * 31 + 7);
        decode(damaged, index);
    }
    decode(hexBytes("00 00 00 01 67 FF FF FF FF 00 00 00 01 68 00 00 00 01 65 88"), 20);
    EXPECT_EQ(takeEvents().back(), "error Unable to create H.264 format description from SPS/PPS g1");

    // The next key frame brings valid sets and an IDR: decoding resumes.
    frames.clear();
    decode(stream.accessUnits[6], 30);
    decode(stream.accessUnits[7], 31);
    EXPECT_EQ(frames, (std::vector<uint32_t>{30, 31}));
    auto events = takeEvents();
    EXPECT_EQ(events, (std::vector<std::string>{"formatChanged g1", "configured 320x180 g1"}));
}

TEST_F(DecoderFixture, ScriptedEngineRebuildRules) {
    start();
    decode(keyFrame, 1);
    decode(deltaFrame, 2);
    decode(keyFrame, 3);  // same sets: no rebuild
    EXPECT_EQ(takeEvents(), (std::vector<std::string>{"formatChanged g1", "configured 64x32 g1"}));
    EXPECT_EQ(frames, (std::vector<uint32_t>{1, 2, 3}));
    ASSERT_EQ(fake->submitted.size(), 3u);
    EXPECT_EQ(fake->submitted[0].data, hexBytes("00 00 00 03 65 88 80"));
    EXPECT_FALSE(fake->submitted[0].notSync);
    EXPECT_TRUE(fake->submitted[1].notSync);

    // A malfunction drops the session; cached sets build a new one that waits for an IDR.
    fake->decodeStatuses = {platform::h264DecodeStatusMalfunction};
    decode(deltaFrame, 4);
    decode(deltaFrame, 5);
    decode(keyFrame, 6);
    EXPECT_EQ(takeEvents(), (std::vector<std::string>{"error VideoToolbox decode failed status=-12911 g1",
                                                      "configured 64x32 g1", "waitingForIDR g1"}));
    EXPECT_EQ(fake->sessionsCreated, 2);

    // Bad data keeps the session but waits for an IDR.
    fake->decodeStatuses = {platform::h264DecodeStatusBadData};
    decode(deltaFrame, 7);
    decode(deltaFrame, 8);
    decode(otherSPSKeyFrame, 9);
    EXPECT_EQ(takeEvents(),
              (std::vector<std::string>{"error VideoToolbox decode failed status=-12909 g1",
                                        "waitingForIDR g1", "formatChanged g1", "configured 64x32 g1"}));
    EXPECT_EQ(frames, (std::vector<uint32_t>{1, 2, 3, 6, 9}));

    // A unit without slices is dropped silently.
    decode(hexBytes("00 00 01 06 05 01 80"), 10);
    EXPECT_TRUE(takeEvents().empty());
}

TEST_F(DecoderFixture, EngineCreationFailures) {
    struct Case {
        int32_t formatStatus;
        int32_t sessionStatus;
        std::string expected;
    };
    const Case cases[] = {
        {platform::h264DecodeStatusInvalidParameter, 0,
         "error Unable to create H.264 format description from SPS/PPS g1"},
        {0, platform::h264DecodeStatusUnsupportedFormat,
         "error VTDecompressionSessionCreate failed status=-12906 g1"},
    };
    for (const auto& c : cases) {
        fake->formatStatus = c.formatStatus;
        fake->sessionStatus = c.sessionStatus;
        start();
        decode(keyFrame, 1);
        EXPECT_EQ(takeEvents(), (std::vector<std::string>{"formatChanged g1", c.expected}));
        // Sets are cached: the next packet tries again, and no frame comes out.
        decode(keyFrame, 2);
        EXPECT_EQ(takeEvents(), (std::vector<std::string>{c.expected}));
        EXPECT_TRUE(frames.empty());
    }
}

TEST_F(DecoderFixture, OlderGenerationsAndStopDropEverything) {
    start(5);
    decode(keyFrame, 1, 4);  // an older run's packet
    EXPECT_TRUE(takeEvents().empty());

    fake->holdPictures = true;
    decode(keyFrame, 2, 5);
    decode(deltaFrame, 3, 5);
    start(6);  // pictures of generation 5 still inside the engine
    fake->releaseHeld();
    EXPECT_TRUE(frames.empty());

    decode(keyFrame, 4, 6);
    decoder->stop();
    fake->releaseHeld();
    EXPECT_TRUE(frames.empty());
    decode(keyFrame, 5, 6);
    EXPECT_EQ(fake->submitted.size(), 3u);
    EXPECT_EQ(takeEvents(), (std::vector<std::string>{"formatChanged g5", "configured 64x32 g5",
                                                      "formatChanged g6", "configured 64x32 g6"}));
}

TEST_F(DecoderFixture, TruncatedSliceFailsItsSubmissionAndWaitsForAnIDR) {
    useEngine(std::make_shared<platform::LibavcodecH264DecompressionFactory>());
    start(3);
    auto stream = encodeH264TestStream(160, 96, 3);
    decode(stream.accessUnits[0], 1, 3);
    takeEvents();
    auto units = H264AnnexB::split(stream.accessUnits[1]);
    const auto& slice = units.back().payload;
    Bytes truncated = {0, 0, 0, 1};
    truncated.insert(truncated.end(), slice.begin(), slice.begin() + 3);
    decode(truncated, 2, 3);
    decode(stream.accessUnits[2], 3, 3);
    EXPECT_EQ(takeEvents(), (std::vector<std::string>{"error VideoToolbox decode failed status=-12909 g3",
                                                      "waitingForIDR g3"}));
    decode(stream.accessUnits[0], 4, 3);
    EXPECT_EQ(frames, (std::vector<uint32_t>{1, 4}));
}

// A peer's parameter sets may claim any size; a controller never asks for more than
// 3840 a side, and the engine would reserve pictures of the claimed size.
TEST_F(DecoderFixture, PicturesLargerThanAControllerAsksForAreRefusedUntilAnotherStreamComes) {
    struct Case {
        uint32_t widthInMacroblocks, heightInMacroblocks;
        std::string first;  // the event after formatChanged
    };
    const Case cases[] = {
        {1000, 1000, "error H.264 stream refused: picture 16000x16000 is larger than 3840x3840 g1"},
        {241, 4, "error H.264 stream refused: picture 3856x64 is larger than 3840x3840 g1"},
        {4, 241, "error H.264 stream refused: picture 64x3856 is larger than 3840x3840 g1"},
        {240, 4, "configured 3840x64 g1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        decoder.reset();
        frames.clear();
        useEngine(std::make_shared<platform::LibavcodecH264DecompressionFactory>());
        start();
        const Bytes claim =
            annexBAccessUnit({baselineSequenceParameterSet(c.widthInMacroblocks, c.heightInMacroblocks),
                              baselinePictureParameterSet(), baselineIDRSlice()});
        decode(claim, 1);
        const auto events = takeEvents();
        ASSERT_GE(events.size(), 2u);
        EXPECT_EQ(events[0], "formatChanged g1");
        EXPECT_EQ(events[1], c.first);

        // The refused stream's later packets are dropped without a word.
        decode(claim, 2);
        if (c.first.starts_with("error")) {
            EXPECT_EQ(takeEvents(), std::vector<std::string>{});
        }

        // The legitimate stream that follows is decoded.
        takeEvents();
        frames.clear();
        auto stream = encodeH264TestStream(320, 180, 3);
        for (size_t i = 0; i < stream.accessUnits.size(); ++i) decode(stream.accessUnits[i], 10 + i);
        EXPECT_EQ(takeEvents(), (std::vector<std::string>{"formatChanged g1", "configured 320x180 g1"}));
        EXPECT_EQ(frames, (std::vector<uint32_t>{10, 11, 12}));
    }
}

}  // namespace
}  // namespace kavro::test
