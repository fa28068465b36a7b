// The H.264 encoder on the real x264 engine, checked with an independent
// decoder (libavcodec): what leaves the encoder is what a peer must decode.
#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

#include "platform/linux/X264Compression.h"
#include "support/H264TestDecoder.h"
#include "support/LogCapture.h"
#include "support/ManualExecutor.h"
#include "support/VideoTestFrames.h"
#include "video_send/H264Encoder.h"

namespace kavro::test {
namespace {

// Splits an Annex B access unit at its 4-byte start codes.
std::vector<std::vector<uint8_t>> nalUnits(const std::vector<uint8_t>& annexB) {
    std::vector<std::vector<uint8_t>> units;
    size_t i = 0;
    auto isStart = [&](size_t at) {
        return at + 4 <= annexB.size() && annexB[at] == 0 && annexB[at + 1] == 0 && annexB[at + 2] == 0 &&
               annexB[at + 3] == 1;
    };
    EXPECT_TRUE(isStart(0));
    while (i < annexB.size()) {
        size_t begin = i + 4;
        size_t end = begin;
        while (end < annexB.size() && !isStart(end)) ++end;
        units.emplace_back(annexB.begin() + static_cast<long>(begin),
                           annexB.begin() + static_cast<long>(end));
        i = end;
    }
    return units;
}
int nalType(const std::vector<uint8_t>& unit) {
    return unit.empty() ? -1 : unit[0] & 0x1f;
}

class X264EncoderTest : public ::testing::Test {
  protected:
    static constexpr int width = 640;
    static constexpr int height = 360;
    static constexpr int fps = 10;

    void SetUp() override {
        queue = std::make_shared<ManualExecutor>();
        encoder = H264Encoder::create({queue, std::make_shared<platform::X264CompressionFactory>(), nullptr});
        encoder->configure(
            {width, height, fps, 4000000, width, height, pixelFormat420f, SessionGeneration(3)},
            [this](const EncodedH264Frame& frame) { frames.push_back(frame); },
            [this](const VideoEncoderEvent& event, SessionGeneration) { events.push_back(event); });
        queue->runPending();
    }

    // Encodes frame `index` of a scrolling desktop and returns its source.
    PixelBufferRef encode(int index) {
        CapturedScreenFrame frame;
        frame.pixelBuffer = makeDesktopFrameNV12(width, height, 4 * index);
        frame.streamWidth = width;
        frame.streamHeight = height;
        frame.generation = SessionGeneration(3);
        encoder->submit(frame);
        queue->runPending();
        return frame.pixelBuffer;
    }

    LogCapture log;
    std::shared_ptr<ManualExecutor> queue;
    std::shared_ptr<H264Encoder> encoder;
    std::vector<EncodedH264Frame> frames;
    std::vector<VideoEncoderEvent> events;
};

TEST_F(X264EncoderTest, AccessUnitsDecodeToTheSourceWithParameterSetsBeforeEveryKeyFrame) {
    ASSERT_EQ(events,
              std::vector<VideoEncoderEvent>{VideoEncoderEvent::configured(width, height, fps, 4000000)});
    H264TestDecoder decoder;
    constexpr int count = 2 * fps + 3;
    constexpr int requestedKeyFrame = 7;
    for (int i = 0; i < count; ++i) {
        if (i == requestedKeyFrame) encoder->requestKeyFrame();
        auto source = encode(i);
        ASSERT_EQ(frames.size(), static_cast<size_t>(i + 1)) << "one access unit per frame, at once";
        const EncodedH264Frame& frame = frames.back();
        EXPECT_EQ(frame.generation, SessionGeneration(3));
        EXPECT_EQ(frame.width, width);

        auto units = nalUnits(frame.annexB);
        ASSERT_FALSE(units.empty());
        std::vector<int> types;
        for (const auto& unit : units) types.push_back(nalType(unit));
        const bool hasIDR = std::find(types.begin(), types.end(), 5) != types.end();
        EXPECT_EQ(frame.isKeyFrame, hasIDR) << i;
        if (frame.isKeyFrame) {
            ASSERT_GE(types.size(), 3u);
            EXPECT_EQ(types[0], 7) << i << ": sequence parameter set first";
            EXPECT_EQ(types[1], 8) << i << ": picture parameter set next";
            EXPECT_EQ(units[0][1], 100) << "High profile";
        } else {
            EXPECT_EQ(std::count(types.begin(), types.end(), 7), 0) << i;
            EXPECT_EQ(std::count(types.begin(), types.end(), 8), 0) << i;
        }
        const bool expectKey = i == 0 || i == requestedKeyFrame || i == requestedKeyFrame + fps;
        if (expectKey) {
            EXPECT_TRUE(frame.isKeyFrame) << i;
        }

        const AVFrame* picture = decoder.decode(frame.annexB);
        ASSERT_NE(picture, nullptr) << i << ": decoded without delay";
        ASSERT_EQ(picture->width, width);
        ASSERT_EQ(picture->height, height);
        EXPECT_EQ(picture->color_range, AVCOL_RANGE_JPEG);
        EXPECT_EQ(picture->colorspace, AVCOL_SPC_BT709);
        EXPECT_EQ(picture->color_primaries, AVCOL_PRI_BT709);
        EXPECT_EQ(picture->color_trc, AVCOL_TRC_BT709);
        const double psnr = psnrPlane(source->data(0), source->pitch(0), picture->data[0],
                                      picture->linesize[0], width, height);
        EXPECT_GT(psnr, 32.0) << i;
    }
    // Key frames come no further apart than the frame rate.
    int lastKey = 0;
    for (int i = 0; i < count; ++i) {
        if (!frames[i].isKeyFrame) continue;
        EXPECT_LE(i - lastKey, fps);
        lastKey = i;
    }
    EXPECT_FALSE(frames[requestedKeyFrame - 1].isKeyFrame);
    EXPECT_FALSE(frames[requestedKeyFrame + 1].isKeyFrame);
}

TEST_F(X264EncoderTest, SecondConfigureRestartsWithAKeyFrameAndBGRAIsRefused) {
    encode(0);
    encode(1);
    encoder->configure(
        {width, height, fps, 4000000, width, height, pixelFormat420f, SessionGeneration(4)},
        [this](const EncodedH264Frame& frame) { frames.push_back(frame); }, nullptr);
    queue->runPending();
    CapturedScreenFrame frame;
    frame.pixelBuffer = makeDesktopFrameNV12(width, height, 0);
    frame.generation = SessionGeneration(4);
    encoder->submit(frame);
    queue->runPending();
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_TRUE(frames[2].isKeyFrame);
    EXPECT_EQ(frames[2].generation, SessionGeneration(4));

    std::vector<std::string> errors;
    encoder->configure(
        {width, height, fps, 4000000, width, height, pixelFormatBGRA, SessionGeneration(5)}, nullptr,
        [&](const VideoEncoderEvent& event, SessionGeneration) { errors.push_back(event.message); });
    queue->runPending();
    EXPECT_EQ(errors, std::vector<std::string>{"VTCompressionSessionCreate failed status=" +
                                               std::to_string(platform::h264StatusUnsupportedFormat)});
}

}  // namespace
}  // namespace kavro::test
