// The H.264 encoder on the real x264 engine, checked with an independent
// decoder (libavcodec): what leaves the encoder is what a peer must decode.
#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

#include <fstream>

#include "base/ProcessRunner.h"
#include "platform/linux/codecs/X264Compression.h"
#include "support/H264TestDecoder.h"
#include "support/LogCapture.h"
#include "support/ManualExecutor.h"
#include "support/TemporaryDirectory.h"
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

// Desktop text at the bits a pixel of a 1080p session (80 Mbit/s at 30 fps): a
// key frame held to one frame's share comes out soft. When the screen then
// stays still the picture on the viewer's screen must still become sharp, long
// before the capture's once-a-second repeat. Time is virtual.
TEST(X264StillScreenTest, StillTextSettlesSharpWithinHalfASecondOfAKeyFrame) {
    LogCapture log;
    constexpr int width = 960;
    constexpr int height = 540;
    constexpr int fps = 30;
    auto queue = std::make_shared<ManualExecutor>();
    auto encoder =
        H264Encoder::create({queue, std::make_shared<platform::X264CompressionFactory>(), nullptr});
    std::vector<std::pair<double, EncodedH264Frame>> frames;
    encoder->configure(
        {width, height, fps, 20000000, width, height, pixelFormat420f, SessionGeneration(1)},
        [&](const EncodedH264Frame& frame) { frames.emplace_back(queue->manualClock().uptime(), frame); },
        nullptr);
    queue->runPending();

    // Half a second of a moving window, then its last picture stays.
    PixelBufferRef source;
    double stopped = 0;
    for (int i = 0; i < fps / 2; ++i) {
        source = makeDesktopFrameNV12(width, height, 4 * i);
        CapturedScreenFrame frame;
        frame.pixelBuffer = source;
        frame.streamWidth = width;
        frame.streamHeight = height;
        frame.generation = SessionGeneration(1);
        // The view becomes visible on the last moving frame: it is a key frame.
        if (i == fps / 2 - 1) encoder->requestKeyFrame();
        stopped = queue->manualClock().uptime();
        encoder->submit(frame);
        queue->advance(1.0 / fps);
    }
    queue->advance(0.5);

    H264TestDecoder decoder;
    double shown = 0;
    double lastAt = 0;
    int keyFrames = 0;
    int afterStop = 0;
    for (const auto& [at, frame] : frames) {
        const AVFrame* picture = decoder.decode(frame.annexB);
        ASSERT_NE(picture, nullptr);
        if (at < stopped) continue;
        ++afterStop;
        keyFrames += frame.isKeyFrame;
        shown = psnrPlane(source->data(0), source->pitch(0), picture->data[0], picture->linesize[0], width,
                          height);
        lastAt = at;
    }
    EXPECT_EQ(keyFrames, 1);
    EXPECT_GT(shown, 55.0);
    EXPECT_LT(lastAt - stopped, 0.5);
    EXPECT_LE(afterStop, 16);
}

// A recording of the stream (access units back to back, as a file of raw
// H.264) is what another player reads: ffmpeg decodes every frame of it, key
// frames included, without an error and to the same pictures as the decoder
// fed one access unit at a time.
TEST_F(X264EncoderTest, FfmpegDecodesARecordingOfTheStreamToTheSamePictures) {
    if (!firstExecutable({"/usr/bin/ffmpeg", "/usr/local/bin/ffmpeg"})) GTEST_SKIP() << "ffmpeg is missing";
    constexpr int count = 3 * fps + 2;
    H264TestDecoder decoder;
    std::string expected;
    TemporaryDirectory folder;
    {
        std::ofstream recording(folder.file("stream.h264"), std::ios::binary);
        for (int i = 0; i < count; ++i) {
            encode(i);
            ASSERT_EQ(frames.size(), static_cast<size_t>(i + 1));
            const auto& unit = frames.back().annexB;
            recording.write(reinterpret_cast<const char*>(unit.data()),
                            static_cast<std::streamsize>(unit.size()));
            const AVFrame* picture = decoder.decode(unit);
            ASSERT_NE(picture, nullptr) << i;
            for (int plane = 0; plane < 3; ++plane) {
                const int rows = plane == 0 ? height : height / 2;
                const int columns = plane == 0 ? width : width / 2;
                for (int y = 0; y < rows; ++y) {
                    expected.append(
                        reinterpret_cast<const char*>(picture->data[plane] + y * picture->linesize[plane]),
                        static_cast<size_t>(columns));
                }
            }
        }
    }
    EXPECT_EQ(std::count_if(frames.begin(), frames.end(), [](const auto& frame) { return frame.isKeyFrame; }),
              4);
    ProcessOptions options;
    options.timeoutSeconds = 60;
    // Raw planes as decoded (with -pix_fmt a conversion would also change the range).
    const auto result =
        runProcess({"ffmpeg", "-nostdin", "-v", "error", "-xerror", "-i", folder.file("stream.h264"), "-f",
                    "rawvideo", folder.file("pictures.yuv")},
                   options);
    ASSERT_TRUE(result.succeeded()) << result.standardError;
    EXPECT_EQ(result.standardError, "");
    const std::string decoded = folder.read("pictures.yuv");
    ASSERT_EQ(decoded.size(), expected.size()) << "every frame, no more";
    EXPECT_TRUE(decoded == expected);
}

// At the engine: a key frame at least every `maxKeyFrameInterval` frames and
// at least every interval in presentation time, whichever comes first, counted
// from the last key frame.
TEST(X264KeyFrameIntervalTest, KeyFramesComeByFrameCountAndByTime) {
    struct Case {
        const char* name;
        int64_t fps;
        int64_t maxInterval;
        double maxSeconds;
        std::vector<int> forced;
        std::vector<int> expected;
    };
    const Case cases[] = {
        {"by frames, one second apart as well", 10, 10, 1.0, {}, {0, 10, 20, 30}},
        {"by time before the frame count", 10, 100, 1.0, {}, {0, 10, 20, 30}},
        {"by frames before the time", 10, 4, 1.0, {}, {0, 4, 8, 12, 16, 20, 24, 28, 32}},
        {"by time, half a second", 10, 30, 0.5, {}, {0, 5, 10, 15, 20, 25, 30}},
        {"counted again from a requested one", 10, 10, 1.0, {13}, {0, 10, 13, 23, 33}},
    };
    constexpr int width = 320, height = 180;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<int> keys;
        int index = 0;
        platform::X264CompressionFactory factory;
        auto creation =
            factory.createSession({width, height, pixelFormat420f, true},
                                  [&](int32_t, uint32_t, std::optional<platform::H264EncodedSample> sample) {
                                      if (sample && !(*sample->attachments)[0].notSync.value_or(false))
                                          keys.push_back(index);
                                  });
        ASSERT_TRUE(creation.session);
        auto& session = *creation.session;
        using P = platform::H264CompressionProperty;
        session.setProperty(P::averageBitRate, int64_t{2000000});
        session.setProperty(P::expectedFrameRate, c.fps);
        session.setProperty(P::maxKeyFrameInterval, c.maxInterval);
        session.setProperty(P::maxKeyFrameIntervalDuration, c.maxSeconds);
        ASSERT_EQ(session.prepareToEncodeFrames(), platform::h264StatusOK);
        for (index = 0; index < 35; ++index) {
            const bool forced = index == 0 || std::count(c.forced.begin(), c.forced.end(), index) > 0;
            ASSERT_EQ(session.encodeFrame(makeDesktopFrameNV12(width, height, index), {index, c.fps},
                                          {1, c.fps}, forced),
                      platform::h264StatusOK);
        }
        EXPECT_EQ(keys, c.expected);
    }
}

}  // namespace
}  // namespace kavro::test
