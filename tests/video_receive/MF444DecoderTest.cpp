#include <gtest/gtest.h>

#include "support/LogCapture.h"
#include "support/ManualExecutor.h"
#include "support/VideoTestFrames.h"
#include "video_receive/MF444Decoder.h"
#include "wire/LittleEndian.h"
#include "wire/MF444Codec.h"

namespace kavro::test {
namespace {

VideoFrame fourTileFrame(uint32_t frameID, Bytes payload, uint32_t width = 0, uint32_t height = 0) {
    VideoFrame frame;
    frame.header.frameID = frameID;
    frame.header.flags = 1;
    frame.header.videoWidth = width;
    frame.header.videoHeight = height;
    frame.payload = std::move(payload);
    return frame;
}

// A container that passes the header and length rules for any size; its tiles are filler.
Bytes containerClaiming(uint32_t width, uint32_t height) {
    Bytes bytes;
    appendUInt32LE(bytes, mf44Magic);
    appendUInt16LE(bytes, mf44Version);
    appendUInt16LE(bytes, mf44HeaderSize);
    appendUInt32LE(bytes, width);
    appendUInt32LE(bytes, height);
    appendUInt16LE(bytes, 2);
    appendUInt16LE(bytes, 2);
    for (int tile = 0; tile < 4; ++tile) appendUInt32LE(bytes, 4);
    bytes.resize(bytes.size() + 16, 0xFF);
    return bytes;
}

class MF444DecoderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        queue = std::make_shared<ManualExecutor>();
        // A slow codec: each container takes 30 ms of virtual time, during which
        // `duringDecode` may act as the receiving thread would.
        decoder = MF444Decoder::create(
            queue, [this](ByteView bytes, int32_t, int32_t, double* ms, PixelBufferPool*) -> PixelBufferRef {
                decodedPayloads.push_back(Bytes(bytes.begin(), bytes.end()));
                queue->manualClock().advance(0.030);
                if (duringDecode) {
                    auto action = std::move(duringDecode);
                    duringDecode = nullptr;
                    action();
                }
                *ms = 30.0;
                return PixelBuffer::make(PixelFormat::bgra, 2, 2);
            });
    }
    void start(uint64_t generation) {
        decoder->start(SessionGeneration(generation),
                       [this](const DecodedVideoFrame& frame) { frames.push_back(frame); });
    }

    LogCapture log{true};
    std::shared_ptr<ManualExecutor> queue;
    std::shared_ptr<MF444Decoder> decoder;
    std::vector<Bytes> decodedPayloads;
    std::function<void()> duringDecode;
    std::vector<DecodedVideoFrame> frames;
};

TEST_F(MF444DecoderTest, DecodesOnlyContainersOfTheStartedGeneration) {
    decoder->decode(fourTileFrame(1, {1}), SessionGeneration(0));
    queue->runPending();
    EXPECT_TRUE(decodedPayloads.empty()) << "nothing before the first start";

    start(3);
    decoder->decode(fourTileFrame(2, {2}), SessionGeneration(2));
    decoder->decode(fourTileFrame(3, {3}), SessionGeneration(3));
    queue->runPending();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].frameID, 3u);
    EXPECT_EQ(frames[0].generation, SessionGeneration(3));
    EXPECT_EQ(decodedPayloads, std::vector<Bytes>{{3}});
    EXPECT_EQ(log.messages("VIDEO][ULTRA][DECODE"),
              std::vector<std::string>{"started generation=3 mode=ultra queue=latest-only"});
}

TEST_F(MF444DecoderTest, ContainersArrivingDuringADecodeReplaceEachOtherAndAreCounted) {
    start(3);
    duringDecode = [&] {
        for (uint8_t id = 2; id <= 4; ++id) decoder->decode(fourTileFrame(id, {id}), SessionGeneration(3));
    };
    decoder->decode(fourTileFrame(1, {1}), SessionGeneration(3));
    queue->runPending();
    EXPECT_EQ(decodedPayloads, (std::vector<Bytes>{{1}, {4}}));
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[1].frameID, 4u);

    queue->advance(2.0);
    decoder->decode(fourTileFrame(5, {5, 5, 5}, 1920, 1080), SessionGeneration(3));
    queue->runPending();
    EXPECT_EQ(log.messages("VIDEO][ULTRA][DECODE][PERF", "INFO"),
              std::vector<std::string>{
                  "generation=3 frame=5 size=1920x1080 bytes=3 decode_fps=1.44 avg_decode_ms=30.00 "
                  "max_decode_ms=30.00 pending_replace=2 queue=latest-only mode=ultra"});
}

TEST_F(MF444DecoderTest, ANewStartOrAStopDropsTheFrameBeingDecoded) {
    start(3);
    duringDecode = [&] { start(4); };
    decoder->decode(fourTileFrame(1, {1}), SessionGeneration(3));
    queue->runPending();
    EXPECT_EQ(decodedPayloads.size(), 1u);
    EXPECT_TRUE(frames.empty());

    duringDecode = [&] {
        decoder->decode(fourTileFrame(3, {3}), SessionGeneration(4));  // pending, then discarded
        decoder->stop();
    };
    decoder->decode(fourTileFrame(2, {2}), SessionGeneration(4));
    queue->runPending();
    EXPECT_EQ(decodedPayloads.size(), 2u);
    EXPECT_TRUE(frames.empty());
    decoder->decode(fourTileFrame(4, {4}), SessionGeneration(4));
    queue->runPending();
    EXPECT_EQ(decodedPayloads.size(), 2u) << "nothing is decoded after stop";

    start(5);
    decoder->decode(fourTileFrame(5, {5}), SessionGeneration(5));
    queue->runPending();
    EXPECT_EQ(frames.size(), 1u);
}

// A controller never asks for more than 3840 a side; a larger container is refused
// before the codec (and the pool of its pictures) sees it.
TEST_F(MF444DecoderTest, ContainersLargerThanAControllerAsksForAreRefusedUnread) {
    start(1);
    struct Case {
        uint32_t width, height;
        bool decoded;
    };
    const Case cases[] = {{8192, 8192, false},
                          {3842, 2160, false},
                          {2160, 3842, false},
                          {3840, 3840, true},
                          {3840, 2160, true}};
    uint32_t frameID = 0;
    std::vector<std::string> refused;
    for (const auto& c : cases) {
        decodedPayloads.clear();
        decoder->decode(fourTileFrame(++frameID, containerClaiming(c.width, c.height)), SessionGeneration(1));
        queue->runPending();
        EXPECT_EQ(decodedPayloads.size(), c.decoded ? 1u : 0u) << c.width << "x" << c.height;
        if (!c.decoded) {
            refused.push_back("refused frame=" + std::to_string(frameID) + " size=" +
                              std::to_string(c.width) + "x" + std::to_string(c.height) + " limit=3840");
        }
    }
    EXPECT_EQ(log.messages("VIDEO][ULTRA][DECODE", "ERROR"), refused);
    EXPECT_EQ(frames.size(), 2u);
}

TEST(MF444DecoderCodecTest, HeaderSizesAreCheckedAgainstTheContainer) {
    LogCapture log(true);
    auto queue = std::make_shared<ManualExecutor>();
    auto decoder = MF444Decoder::create(queue);
    std::vector<DecodedVideoFrame> frames;
    decoder->start(SessionGeneration(3), [&](const DecodedVideoFrame& frame) { frames.push_back(frame); });
    auto decode = [&](VideoFrame frame) {
        decoder->decode(std::move(frame), SessionGeneration(3));
        queue->runPending();
    };

    const Bytes container = *mf444EncodePixelBuffer(makeQuadrantFrame(2560, 1440).get(), 90);
    decode(fourTileFrame(1, container, 0, 0));
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].pixelBuffer->width(), 2560);
    EXPECT_EQ(frames[0].pixelBuffer->height(), 1440);
    EXPECT_EQ(frames[0].pixelBuffer->format(), PixelFormat::bgra);

    decode(fourTileFrame(2, container, 1920, 1080));
    decode(fourTileFrame(3, container, 0x80000000, 1440));
    Bytes truncated = container;
    truncated.pop_back();
    decode(fourTileFrame(4, truncated, 2560, 1440));
    decode(fourTileFrame(5, container, 2560, 1440));
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[1].frameID, 5u);
    EXPECT_EQ(log.messages("VIDEO][ULTRA][DECODE", "ERROR"),
              (std::vector<std::string>{"failed frame=2 bytes=" + std::to_string(container.size()),
                                        "invalid dimensions frame=3 size=2147483648x1440",
                                        "failed frame=4 bytes=" + std::to_string(truncated.size())}));
}

}  // namespace
}  // namespace kavro::test
