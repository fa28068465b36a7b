// The whole video channel across two network namespaces: the sender of the
// controlled side (peer namespace) writes frames from our H.264 and four-tile
// encoders; the receive session on this side (local namespace) receives,
// decodes and presents them with the sender's frame ids.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "FakeVideoFrameSink.h"
#include "H264TestStreams.h"
#include "base/ThreadPoolExecutor.h"
#include "platform/linux/LinuxPlatformServices.h"
#include "support/LogCapture.h"
#include "support/ManualExecutor.h"
#include "support/VideoTestFrames.h"
#include "support/net/NetworkNamespace.h"
#include "video_receive/VideoSessionController.h"
#include "video_send/MF444Encoder.h"
#include "video_send/VideoSenderService.h"

namespace kavro::test {
namespace {

constexpr int width = 640;
constexpr int height = 360;
const SessionGeneration generation(11);

class VideoReceiveEndToEndTest : public ::testing::Test {
  protected:
    void SetUp() override {
        KAVRO_ENTER_LOCAL_NAMESPACE(netns);
        mainQueue =
            std::make_shared<SerialQueue>("test.main");  // its thread, and the services', start in here
        previousMain = mainExecutorPtr();
        setMainExecutor(mainQueue);
        mainQueue->sync([this] {
            store->set(&RuntimeSnapshot::generation, generation);
            store->set(&RuntimeSnapshot::role, SessionRole::controller);
            presenter->attach(renderer);
            controller = VideoSessionController::create(
                store, presenter, platform::makeLinuxPlatformServices().h264Decompression);
            VideoSessionControllerLink link;
            link.handleFirstVideoFrame = [this](SessionGeneration) { ++firstFrames; };
            // A busy machine can leave two seconds between frames; the watchdog then waits for a
            // new first frame, which is the behaviour and not a second stream.
            link.requestVideoReconnect = [this](SessionGeneration, const std::string&) { ++videoTimeouts; };
            link.handleReceivedVideoCodec = [this](VideoCodecMode codec, uint32_t frameID,
                                                   SessionGeneration) {
                codecs.push_back(std::string(logName(codec)) + ":" + std::to_string(frameID));
            };
            controller->setSessionController(link);
            controller->start(NetworkNamespacePair::peerAddress, NetworkNamespacePair::localAddress, 6000,
                              generation);
        });
        ASSERT_TRUE(
            waitUntil([this] { return log.contains("listening generation=11 local=10.77.0.1:6000"); }));
        // The sender's queue thread, and so its socket, belongs to the peer namespace.
        netns->startInPeer([this] { sender = VideoSenderService::create(); }).join();
        sender->start(
            {NetworkNamespacePair::peerAddress, NetworkNamespacePair::localAddress, 6000, generation},
            [this](const VideoSenderEvent& event, SessionGeneration) {
                if (event.kind == VideoSenderEvent::Kind::connected) connected = true;
            });
        ASSERT_TRUE(waitUntil([this] { return connected.load(); })) << "the sender never connected:\n"
                                                                    << ::testing::PrintToString(log.lines());
    }
    void TearDown() override {
        if (sender) sender->stop();
        sender.reset();
        if (!mainQueue) return;
        mainQueue->sync([this] {
            if (controller) controller->stop(true, true);
            controller.reset();
        });
        setMainExecutor(previousMain);
        mainQueue->stop();
    }

    template <typename Predicate>
    static bool waitUntil(Predicate predicate) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!predicate()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }
    size_t presentedCount() {
        std::lock_guard lock(renderer->mutex_);
        return renderer->enqueuedFrameIDs.size();
    }

    LogCapture log{true};
    std::unique_ptr<NetworkNamespacePair> netns;
    std::shared_ptr<Executor> previousMain;
    std::shared_ptr<SerialQueue> mainQueue;
    std::shared_ptr<RuntimeStore> store = std::make_shared<RuntimeStore>();
    std::shared_ptr<VideoFramePresenter> presenter = VideoFramePresenter::create();
    std::shared_ptr<FakeVideoFrameSink> renderer = std::make_shared<FakeVideoFrameSink>();
    std::shared_ptr<VideoSessionController> controller;
    std::shared_ptr<VideoSenderService> sender;
    std::atomic<bool> connected{false};
    int firstFrames = 0;              // main queue
    int videoTimeouts = 0;            // main queue
    std::vector<std::string> codecs;  // main queue
};

TEST_F(VideoReceiveEndToEndTest, BothCodecsArriveDecodedWithTheSentFrameIDs) {
    // H.264: every access unit goes out and is decoded, in order.
    auto stream = encodeH264TestStream(width, height, 12, 5);
    for (size_t i = 0; i < stream.accessUnits.size(); ++i) {
        EncodedH264Frame frame;
        frame.annexB = stream.accessUnits[i];
        frame.isKeyFrame = stream.isKeyFrame[i];
        frame.width = width;
        frame.height = height;
        frame.desktopWidth = 2 * width;
        frame.desktopHeight = 2 * height;
        frame.generation = generation;
        ASSERT_TRUE(sender->send(frame, frame.desktopWidth, frame.desktopHeight).success) << i;
    }
    ASSERT_TRUE(waitUntil([&] { return presentedCount() == stream.accessUnits.size(); }));

    // Four-tile: the decoder keeps only the newest container, so each is sent once the last was shown.
    auto fourTileQueue = std::make_shared<ManualExecutor>();
    auto encoder = MF444Encoder::create(fourTileQueue);
    std::vector<EncodedMF444Frame> containers;
    encoder->configure(generation, [&](const EncodedMF444Frame& frame) { containers.push_back(frame); });
    std::vector<PixelBufferRef> sources;
    for (int i = 0; i < 4; ++i) {
        CapturedScreenFrame captured;
        captured.pixelBuffer = makeDesktopFrame(width, height, 8 * i);
        captured.streamWidth = width;
        captured.streamHeight = height;
        captured.generation = generation;
        sources.push_back(captured.pixelBuffer);
        encoder->submit(captured);
        fourTileQueue->runPending();
        ASSERT_EQ(containers.size(), sources.size());
        ASSERT_TRUE(sender->send(containers.back()).success);
        const size_t expected = stream.accessUnits.size() + sources.size();
        ASSERT_TRUE(waitUntil([&] { return presentedCount() == expected; })) << i;
    }
    encoder->stop();

    std::vector<uint32_t> expectedIDs;
    for (uint32_t id = 0; id < stream.accessUnits.size() + sources.size(); ++id) expectedIDs.push_back(id);
    EXPECT_EQ(renderer->enqueuedFrameIDs, expectedIDs);

    mainQueue->sync([&] {
        EXPECT_EQ(firstFrames, 1 + videoTimeouts);
        ASSERT_EQ(codecs.size(), expectedIDs.size());
        EXPECT_EQ(codecs.front(), "H264:0");
        EXPECT_EQ(codecs[stream.accessUnits.size()], "ULTRA:" + std::to_string(stream.accessUnits.size()));
        EXPECT_EQ(store->snapshot().video, VideoState::receiving);
        EXPECT_EQ(store->snapshot().network.video, ChannelState::connected);
        EXPECT_EQ(store->snapshot().message, "Connected.");
    });
}

}  // namespace
}  // namespace kavro::test
