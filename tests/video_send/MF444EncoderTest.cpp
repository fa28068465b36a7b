#include <gtest/gtest.h>

#include <cstring>

#include "support/LogCapture.h"
#include "support/ManualExecutor.h"
#include "support/VideoTestFrames.h"
#include "video_send/MF444Encoder.h"
#include "wire/MF444Codec.h"

namespace kavro::test {
namespace {

class MF444EncoderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        queue = std::make_shared<ManualExecutor>();
        // A slow tile codec: every encoding takes 40 ms of virtual time (and reports 50 ms), during
        // which `duringEncode` may act as the capture thread would.
        encoder = MF444Encoder::create(
            queue, [this](const PixelBuffer* buffer, int32_t quality, MF444TileSet changedTiles, double* ms) {
                encodedBuffers.push_back(buffer);
                qualities.push_back(quality);
                changes.push_back(changedTiles);
                queue->manualClock().advance(0.040);
                if (duringEncode) {
                    auto action = std::move(duringEncode);
                    duringEncode = nullptr;
                    action();
                }
                *ms = 50.0;
                if (failNext) {
                    failNext = false;
                    return std::optional<Bytes>();
                }
                return std::optional<Bytes>(
                    std::vector<uint8_t>(1000, static_cast<uint8_t>(encodedBuffers.size())));
            });
    }
    void configure(uint64_t generation) {
        encoder->configure(SessionGeneration(generation), [this](const EncodedMF444Frame& frame) {
            frames.push_back(frame);
            frameTimes.push_back(now());
        });
    }
    CapturedScreenFrame frame(uint64_t generation, int width = 1920, int height = 1080) {
        CapturedScreenFrame f;
        f.pixelBuffer = PixelBuffer::make(PixelFormat::bgra, 2, 2);
        f.streamWidth = width;
        f.streamHeight = height;
        f.desktopWidth = 2 * width;
        f.desktopHeight = 2 * height;
        f.generation = SessionGeneration(generation);
        return f;
    }
    double now() const { return queue->clock().uptime(); }

    LogCapture log{true};
    std::shared_ptr<ManualExecutor> queue;
    std::shared_ptr<MF444Encoder> encoder;
    std::vector<const PixelBuffer*> encodedBuffers;
    std::vector<int32_t> qualities;
    std::vector<MF444TileSet> changes;
    std::function<void()> duringEncode;
    bool failNext = false;
    std::vector<EncodedMF444Frame> frames;
    std::vector<double> frameTimes;
};

TEST_F(MF444EncoderTest, FramesArrivingDuringAnEncodingReplaceEachOtherAndAreCounted) {
    configure(5);
    auto first = frame(5);
    std::vector<CapturedScreenFrame> meanwhile = {frame(5), frame(5), frame(5)};
    std::weak_ptr<PixelBuffer> middle = meanwhile[1].pixelBuffer;
    duringEncode = [&] {
        for (auto& f : meanwhile) encoder->submit(f);
    };
    encoder->submit(first);
    queue->runPending();
    ASSERT_EQ(encodedBuffers.size(), 2u) << "the first frame, then only the newest of the three";
    EXPECT_EQ(encodedBuffers[0], first.pixelBuffer.get());
    EXPECT_EQ(encodedBuffers[1], meanwhile[2].pixelBuffer.get());
    EXPECT_EQ(qualities, (std::vector<int32_t>{90, 90}));
    meanwhile.clear();
    EXPECT_TRUE(middle.expired()) << "a replaced frame is released";
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[1].width, 1920);
    EXPECT_EQ(frames[1].desktopWidth, 3840);
    EXPECT_EQ(frames[1].generation, SessionGeneration(5));
    EXPECT_EQ(frames[1].encodeMilliseconds, 50.0);
    EXPECT_FALSE(frames[1].isHeartbeat);

    // The next performance line, at least 2 s into the window, shows the two replacements.
    queue->advance(2.0);
    encoder->submit(frame(5));
    queue->runPending();
    auto perf = log.messages("VIDEO][ULTRA][ENCODE][PERF", "INFO");
    ASSERT_EQ(perf.size(), 1u);
    EXPECT_EQ(perf[0].rfind("generation=5 frames=3 encode_fps=1.42 ", 0), 0u) << perf[0];
    EXPECT_NE(perf[0].find(" avg_encode_ms=50.00 max_encode_ms=50.00 jpeg_mbps=0.01 pending_replace=2 "
                           "cached_heartbeat=2 queue=latest-only"),
              std::string::npos)
        << perf[0];
    EXPECT_EQ(log.messages("VIDEO][ULTRA][ENCODE"),
              std::vector<std::string>{"started generation=5 mode=ultra queue=latest-only"});
}

TEST_F(MF444EncoderTest, HeartbeatResendsTheCachedContainerAfterNineTenthsOfASecond) {
    const double configured = now();
    configure(1);
    queue->advance(0.3);
    encoder->submit(frame(1));
    queue->runPending();
    ASSERT_EQ(frames.size(), 1u);  // fresh at +0.34

    // No capture for 3 s: the tick at +1 finds only 0.66 s without output; +2 and +3 re-send.
    queue->advance(3.0);
    ASSERT_EQ(frames.size(), 3u);
    for (size_t i = 1; i < frames.size(); ++i) {
        EXPECT_TRUE(frames[i].isHeartbeat);
        EXPECT_EQ(frames[i].encodeMilliseconds, 0);
        EXPECT_EQ(frames[i].payload, frames[0].payload) << "the cached container, not a new encoding";
        EXPECT_NEAR(frameTimes[i], configured + static_cast<double>(i) + 1.0, 1e-9);
    }
    EXPECT_EQ(encodedBuffers.size(), 1u);

    // A fresh frame half a second after the last heartbeat: the tick 0.46 s after it stays quiet.
    queue->advance(0.16);
    encoder->submit(frame(1));
    queue->runPending();
    queue->advance(1.0);
    EXPECT_EQ(frames.size(), 4u);
    EXPECT_FALSE(frames.back().isHeartbeat);
    queue->advance(1.0);
    ASSERT_EQ(frames.size(), 5u);
    EXPECT_TRUE(frames.back().isHeartbeat);
    EXPECT_NEAR(frameTimes.back(), configured + 5.0, 1e-9);
}

TEST_F(MF444EncoderTest, NothingIsSentWithoutAFrameOfTheActiveGeneration) {
    configure(5);
    queue->advance(5.0);
    EXPECT_TRUE(frames.empty()) << "no heartbeat without a cached frame";
    encoder->submit(frame(4));
    queue->advance(5.0);
    EXPECT_TRUE(frames.empty());
    EXPECT_TRUE(encodedBuffers.empty());
    EXPECT_TRUE(log.messages("VIDEO][ULTRA][ENCODE", "ERROR").empty());

    auto idle = MF444Encoder::create(queue, [](const PixelBuffer*, int32_t, MF444TileSet, double*) {
        ADD_FAILURE() << "an idle encoder encodes nothing";
        return std::optional<Bytes>();
    });
    idle->submit(frame(0));
    queue->advance(1.0);
}

TEST_F(MF444EncoderTest, AFailedFrameIsLoggedAndTheCacheKeepsThePreviousOne) {
    configure(5);
    encoder->submit(frame(5));
    queue->runPending();
    failNext = true;
    encoder->submit(frame(5));
    queue->runPending();
    EXPECT_EQ(log.messages("VIDEO][ULTRA][ENCODE", "ERROR"),
              std::vector<std::string>{"failed generation=5 size=1920x1080"});
    ASSERT_EQ(frames.size(), 1u);
    queue->advance(1.0);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_TRUE(frames[1].isHeartbeat);
    EXPECT_EQ(frames[1].payload, frames[0].payload);
    encoder->submit(frame(5));
    queue->runPending();
    EXPECT_EQ(frames.size(), 3u) << "the encoder goes on";
}

TEST_F(MF444EncoderTest, StopDuringAnEncodingDeliversNothingMore) {
    configure(5);
    duringEncode = [&] { encoder->stop(); };
    encoder->submit(frame(5));
    queue->runPending();
    EXPECT_EQ(encodedBuffers.size(), 1u);
    EXPECT_TRUE(frames.empty());
    queue->advance(3.0);
    EXPECT_TRUE(frames.empty()) << "no heartbeat after stop";

    // A configure during an encoding lets the frame of the old generation go the same way.
    configure(6);
    duringEncode = [&] { configure(7); };
    encoder->submit(frame(6));
    queue->runPending();
    EXPECT_TRUE(frames.empty());
}

TEST_F(MF444EncoderTest, ASecondConfigureStartsItsOwnOneSecondCadence) {
    configure(1);
    queue->advance(0.5);
    configure(2);
    encoder->submit(frame(2));
    queue->runPending();
    queue->advance(0.6);  // the first configuration's tick would fall here
    EXPECT_EQ(frames.size(), 1u);
    queue->advance(4.0);
    ASSERT_EQ(frames.size(), 5u) << "one heartbeat per second";
    EXPECT_NEAR(frameTimes[1] - frameTimes[0], 0.96, 1e-9) << "first tick 1 s after the second configure";
}

TEST_F(MF444EncoderTest, TheCodecHearsEveryTileChangedSinceItsLastContainer) {
    // A 64 x 32 picture: tiles of 32 x 16.
    auto changing = [&](std::optional<std::vector<PixelRegion>> regions) {
        auto f = frame(5, 64, 32);
        f.pixelBuffer = PixelBuffer::make(PixelFormat::bgra, 64, 32);
        f.changedRegions = std::move(regions);
        return f;
    };
    const PixelRegion topLeft{1, 1, 2, 2}, topRight{40, 0, 4, 4}, bottomLeft{0, 20, 3, 3},
        bottomRight{60, 30, 1, 1};
    configure(5);
    encoder->submit(changing(std::vector<PixelRegion>{topRight}));  // the first frame after configure
    queue->runPending();
    encoder->submit(changing(std::vector<PixelRegion>{topRight}));
    queue->runPending();
    encoder->submit(changing(std::vector<PixelRegion>{}));
    queue->runPending();
    encoder->submit(changing(std::nullopt));
    queue->runPending();
    // Frames replaced while the codec works leave their changes to the one that replaces them.
    duringEncode = [&] {
        encoder->submit(changing(std::vector<PixelRegion>{topLeft}));
        encoder->submit(changing(std::vector<PixelRegion>{bottomRight}));
    };
    encoder->submit(changing(std::vector<PixelRegion>{bottomLeft}));
    queue->runPending();
    // A picture not of the stream's size: its regions cannot be placed.
    auto odd = changing(std::vector<PixelRegion>{topLeft});
    odd.streamWidth = 128;
    encoder->submit(odd);
    queue->runPending();
    EXPECT_EQ(changes,
              (std::vector<MF444TileSet>{mf444AllTiles, 2, 0, mf444AllTiles, 4, 1 | 8, mf444AllTiles}));

    // A failure, a new configuration or a stop: the next container starts from nothing.
    changes.clear();
    failNext = true;
    encoder->submit(changing(std::vector<PixelRegion>{topLeft}));
    queue->runPending();
    encoder->submit(changing(std::vector<PixelRegion>{topLeft}));
    queue->runPending();
    configure(6);
    auto next = changing(std::vector<PixelRegion>{topLeft});
    next.generation = SessionGeneration(6);
    encoder->submit(next);
    queue->runPending();
    encoder->stop();
    configure(6);
    encoder->submit(next);
    queue->runPending();
    // A configure during an encoding: the next frame starts from nothing though it names no change.
    duringEncode = [&] {
        encoder->submit(next);
        configure(7);
    };
    encoder->submit(next);
    queue->runPending();
    next.generation = SessionGeneration(7);
    next.changedRegions = std::vector<PixelRegion>{};
    encoder->submit(next);
    queue->runPending();
    EXPECT_EQ(changes,
              (std::vector<MF444TileSet>{1, mf444AllTiles, mf444AllTiles, mf444AllTiles, 1, mf444AllTiles}));
}

TEST(MF444EncoderCodecTest, EncodesRealContainersAndLogsWhatTheCodecRefuses) {
    LogCapture log(true);
    auto queue = std::make_shared<ManualExecutor>();
    auto encoder = MF444Encoder::create(queue);
    std::vector<EncodedMF444Frame> frames;
    encoder->configure(SessionGeneration(5),
                       [&](const EncodedMF444Frame& frame) { frames.push_back(frame); });

    CapturedScreenFrame nv12;
    nv12.pixelBuffer = PixelBuffer::make(PixelFormat::nv12, 1920, 1080);
    nv12.streamWidth = 1920;
    nv12.streamHeight = 1080;
    nv12.generation = SessionGeneration(5);
    encoder->submit(nv12);
    queue->runPending();
    EXPECT_TRUE(frames.empty());
    EXPECT_EQ(log.messages("VIDEO][ULTRA][ENCODE", "ERROR"),
              std::vector<std::string>{"failed generation=5 size=1920x1080"});

    CapturedScreenFrame bgra = nv12;
    bgra.pixelBuffer = makeQuadrantFrame(64, 32);
    encoder->submit(bgra);
    queue->runPending();
    ASSERT_EQ(frames.size(), 1u);
    int32_t width = 0;
    EXPECT_TRUE(mf444ValidateContainer(*frames[0].payload, &width));
    EXPECT_EQ(width, 64);
    EXPECT_GT(frames[0].encodeMilliseconds, 0);
}

TEST(MF444EncoderCodecTest, ContainersWithKeptTilesEqualFullEncodes) {
    // A capture pool's way: one buffer drawn into in place, each frame naming what it changed.
    auto queue = std::make_shared<ManualExecutor>();
    auto encoder = MF444Encoder::create(queue);
    std::vector<EncodedMF444Frame> frames;
    encoder->configure(SessionGeneration(3),
                       [&](const EncodedMF444Frame& frame) { frames.push_back(frame); });
    auto picture = makeDesktopFrame(198, 110);
    auto paint = [&](const PixelRegion& r, uint8_t value) {
        for (int64_t y = r.y; y < r.y + r.height; ++y) {
            std::memset(picture->data(0) + y * picture->pitch(0) + r.x * 4, value,
                        static_cast<size_t>(r.width) * 4);
        }
    };
    const std::vector<std::vector<PixelRegion>> changes = {
        {},
        {{20, 20, 30, 10}},
        {{90, 50, 20, 20}},
        {},
        {{150, 80, 40, 20}, {0, 100, 5, 5}},
        {{98, 0, 2, 110}},
    };
    std::vector<Bytes> expected;
    for (size_t i = 0; i < changes.size(); ++i) {
        for (const auto& region : changes[i]) paint(region, static_cast<uint8_t>(40 * i));
        CapturedScreenFrame frame;
        frame.pixelBuffer = picture;
        frame.streamWidth = 198;
        frame.streamHeight = 110;
        frame.generation = SessionGeneration(3);
        frame.changedRegions = changes[i];
        encoder->submit(frame);
        queue->runPending();
        expected.push_back(*mf444EncodePixelBuffer(picture.get(), mf444EncoderQuality));
    }
    ASSERT_EQ(frames.size(), changes.size());
    for (size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(*frames[i].payload, expected[i]) << "frame " << i;
}

}  // namespace
}  // namespace kavro::test
