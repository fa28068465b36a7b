// The whole controlled video path for real: an Xvfb screen with a known
// pattern → X11 capture → the four-tile or H.264 encoder → the TCP sender in
// one network namespace → a small receiver in the other, which frames the
// stream, decodes the first picture and compares it with the pattern; and the
// four-tile stream following drawing confined to some quadrants.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <optional>

#include "base/Socket.h"
#include "base/ThreadPoolExecutor.h"
#include "platform/linux/LinuxPlatformServices.h"
#include "support/H264TestDecoder.h"
#include "support/LogCapture.h"
#include "support/PlatformVideoSend.h"
#include "support/net/NetworkNamespace.h"
#include "support/x11/RootPainter.h"
#include "support/x11/XvfbDisplay.h"
#include "video_send/ControlledVideoSessionController.h"
#include "wire/MF444Codec.h"
#include "wire/VideoPacketStreamFramer.h"

namespace kavro::test {
namespace {

struct Received {
    bool decoded = false;
    uint32_t codecFlag = 0;
    int width = 0;
    int height = 0;
    int maxError = 255;  // largest channel difference at the quadrant centres
};

int channelError(int a, int b) {
    return std::abs(a - b);
}

// Accepts one connection on the peer address and hands every video frame of it
// to `frame` until that returns false or `stopping` is set.
void serveVideoStream(uint16_t port, std::promise<bool>& listening, const std::atomic<bool>& stopping,
                      const std::function<bool(const VideoFrame&)>& frame) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr = *parseIPv4(NetworkNamespacePair::peerAddress);
    const bool ok = ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                    ::listen(listener, 4) == 0;
    listening.set_value(ok);
    int connection = -1;
    VideoPacketStreamFramer framer;
    std::vector<uint8_t> buffer(65536);
    bool more = true;
    while (ok && !stopping && more) {
        pollfd entry{connection < 0 ? listener : connection, POLLIN, 0};
        if (::poll(&entry, 1, 50) <= 0) continue;
        if (connection < 0) {
            connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            continue;
        }
        const ssize_t n = ::read(connection, buffer.data(), buffer.size());
        if (n <= 0) break;
        for (const auto& received : framer.append(ByteView(buffer.data(), static_cast<size_t>(n)))) {
            if (more) more = frame(received);
        }
    }
    if (connection >= 0) ::close(connection);
    ::close(listener);
}

// Decodes until a picture came out.
Received receiveOnePicture(uint16_t port, std::promise<bool>& listening, const std::atomic<bool>& stopping) {
    Received result;
    H264TestDecoder decoder;
    serveVideoStream(port, listening, stopping, [&](const VideoFrame& frame) {
        result.codecFlag = frame.header.flags;
        if (frame.header.flags == 1) {
            auto picture = mf444DecodeToPixelBuffer(frame.payload, 0, 0);
            if (!picture) return true;
            result.width = picture->width();
            result.height = picture->height();
            int worst = 0;
            for (int q = 0; q < 4; ++q) {
                const int x = (q % 2) * result.width / 2 + result.width / 4;
                const int y = (q / 2) * result.height / 2 + result.height / 4;
                const auto got = pixelAt(*picture, x, y);
                const auto want = quadrantColour(q);
                for (int c = 0; c < 3; ++c) worst = std::max(worst, channelError(got[c], want[c]));
            }
            result.maxError = worst;
            result.decoded = true;
        } else {
            const AVFrame* picture = decoder.decode(frame.payload);
            if (!picture) return true;
            result.width = picture->width;
            result.height = picture->height;
            int worst = 0;
            for (int q = 0; q < 4; ++q) {
                const int x = (q % 2) * result.width / 2 + result.width / 4;
                const int y = (q / 2) * result.height / 2 + result.height / 4;
                const auto want = quadrantColour(q);
                const double luma = 0.2126 * want[2] + 0.7152 * want[1] + 0.0722 * want[0];
                const double cb = (want[0] - luma) / 1.8556 + 128, cr = (want[2] - luma) / 1.5748 + 128;
                worst = std::max(worst, channelError(picture->data[0][y * picture->linesize[0] + x],
                                                     static_cast<int>(std::lround(luma))));
                worst = std::max(worst, channelError(picture->data[1][(y / 2) * picture->linesize[1] + x / 2],
                                                     static_cast<int>(std::lround(cb))));
                worst = std::max(worst, channelError(picture->data[2][(y / 2) * picture->linesize[2] + x / 2],
                                                     static_cast<int>(std::lround(cr))));
            }
            result.maxError = worst;
            result.decoded = true;
        }
        return !result.decoded;
    });
    return result;
}

// Keeps the newest four-tile container of the stream that connects to the peer address.
class ContainerReceiver {
  public:
    ContainerReceiver(NetworkNamespacePair& netns, uint16_t port) {
        std::promise<bool> listening;
        auto ready = listening.get_future();
        thread_ = netns.startInPeer([this, port, &listening] { run(port, listening); });
        listening_ = ready.get();
    }
    ~ContainerReceiver() {
        stopping_ = true;
        thread_.join();
    }
    bool isListening() const { return listening_; }
    Bytes latest() {
        std::lock_guard lock(mutex_);
        return latest_;
    }

  private:
    void run(uint16_t port, std::promise<bool>& listening) {
        serveVideoStream(port, listening, stopping_, [this](const VideoFrame& frame) {
            if (frame.header.flags != 1) return true;
            std::lock_guard lock(mutex_);
            latest_.assign(frame.payload.begin(), frame.payload.end());
            return true;
        });
    }

    std::thread thread_;
    bool listening_ = false;
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    Bytes latest_;
};

// An Xvfb screen painted in the four quadrant colours, the two namespaces, and
// the test's main queue, from which the controlled video pipeline is started.
class ControlledVideoPipelineTest : public ::testing::Test {
  protected:
    void SetUp() override {
        KAVRO_REQUIRE_SHARED_XVFB();
        painter.emplace();
        ASSERT_TRUE(painter->isOpen());
        painter->paintQuadrants();
        std::string reason;
        netns = NetworkNamespacePair::create(reason);
        if (!netns) GTEST_SKIP() << reason;
        ASSERT_TRUE(netns->enterLocal());
        ASSERT_TRUE(netns->isInsideLocal());
        // Inside the local namespace from here: every queue thread made below stays in it.
        mainQueue = std::make_shared<SerialQueue>("test.main");
        previousMain = mainExecutorPtr();
        setMainExecutor(mainQueue);
    }
    void TearDown() override {
        if (!mainQueue) return;
        if (controller) mainQueue->sync([&] { controller->stop(true); });
        mainQueue->sync([&] { controller.reset(); });
        setMainExecutor(previousMain);
        mainQueue->stop();
    }
    // The pipeline of one generation towards the video port of the peer address.
    void startVideo(VideoQualityMode quality, uint64_t generation) {
        mainQueue->sync([&] {
            store->mutate([&](RuntimeSnapshot& s) {
                s.generation = SessionGeneration(generation);
                s.role = SessionRole::controlled;
            });
            controller = ControlledVideoSessionController::create(
                store, controlledVideoPlatform(platform::makeLinuxPlatformServices()));
            ControllerVideoRequest request;
            request.fps = 30;
            request.bitrate = 80000000;
            request.videoQuality = quality;
            request.controllerSupportsMF444 = true;
            controller->start(NetworkNamespacePair::peerAddress, NetworkNamespacePair::localAddress, 6000,
                              request, SessionGeneration(generation));
        });
    }

    LogCapture log;
    std::optional<RootPainter> painter;  // once the shared Xvfb runs
    std::unique_ptr<NetworkNamespacePair> netns;
    std::shared_ptr<SerialQueue> mainQueue;
    std::shared_ptr<Executor> previousMain;
    std::shared_ptr<RuntimeStore> store = std::make_shared<RuntimeStore>();
    std::shared_ptr<ControlledVideoSessionController> controller;
};

class ControlledVideoEndToEndTest : public ControlledVideoPipelineTest,
                                    public ::testing::WithParamInterface<VideoQualityMode> {};

TEST_P(ControlledVideoEndToEndTest, TheReceiverDecodesTheDisplayedPattern) {
    std::atomic<bool> stopping{false};
    std::promise<bool> listening;
    auto listeningReady = listening.get_future();
    std::promise<Received> received;
    auto receivedFuture = received.get_future();
    auto peer = netns->startInPeer([&] { received.set_value(receiveOnePicture(6000, listening, stopping)); });
    ASSERT_TRUE(listeningReady.get());
    startVideo(GetParam(), 11);

    const bool arrived = receivedFuture.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    stopping = true;
    peer.join();
    ASSERT_TRUE(arrived) << "no picture within 20 s";
    const auto result = receivedFuture.get();
    EXPECT_TRUE(result.decoded);
    EXPECT_EQ(result.codecFlag, GetParam() == VideoQualityMode::ultra ? 1u : 0u);
    EXPECT_EQ(result.width, xvfbWidth);
    EXPECT_EQ(result.height, xvfbHeight);
    EXPECT_LE(result.maxError, 6);
}

INSTANTIATE_TEST_SUITE_P(BothCodecs, ControlledVideoEndToEndTest,
                         ::testing::Values(VideoQualityMode::standard, VideoQualityMode::ultra),
                         [](const auto& info) {
                             return info.param == VideoQualityMode::ultra ? std::string("FourTile")
                                                                          : std::string("H264");
                         });

// The encoder compresses only the tiles of quadrants that changed and reuses the
// others: after each burst of drawing (in one quadrant, across the borders
// between them, at the centre) the stream must settle on exactly the container
// a full encode of the screen gives, or some quadrant shows an old picture.
TEST_F(ControlledVideoPipelineTest, TheFourTileStreamSettlesOnTheScreenAfterDrawingInSomeQuadrants) {
    ContainerReceiver receiver(*netns, 6000);
    ASSERT_TRUE(receiver.isListening());
    startVideo(VideoQualityMode::ultra, 12);

    // Waits until the newest container is the full encode of the screen as it is now.
    auto settles = [&] {
        auto screen = painter->grab();
        if (!screen) return false;
        const auto expected = mf444EncodePixelBuffer(screen.get(), mf444EncoderQuality);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            if (receiver.latest() == expected) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    };
    EXPECT_TRUE(settles()) << "the first picture";

    const int w = xvfbWidth / 2, h = xvfbHeight / 2;
    struct Burst {
        std::string name;
        std::vector<std::array<int, 4>> rectangles;
    };
    const std::vector<Burst> bursts = {
        {"inside the top left", {{40, 40, 100, 60}}},
        {"across the vertical border", {{w - 10, 100, 20, 50}}},
        {"across the horizontal border", {{100, h - 3, 60, 6}}},
        {"last column and row of the top left", {{w - 1, 0, 1, h}, {0, h - 1, w, 1}}},
        {"the centre", {{w - 5, h - 5, 10, 10}}},
        {"two corners", {{0, 0, 5, 5}, {xvfbWidth - 10, xvfbHeight - 10, 10, 10}}},
        {"many small ones in the bottom right",
         {{w + 10, h + 10, 4, 4},
          {w + 50, h + 90, 30, 2},
          {w + 200, h + 20, 3, 70},
          {w + 400, h + 300, 40, 40}}},
    };
    for (size_t b = 0; b < bursts.size(); ++b) {
        const uint8_t shade = static_cast<uint8_t>(30 * b + 20);
        for (const auto& r : bursts[b].rectangles) {
            painter->fill(r[0], r[1], r[2], r[3], {shade, static_cast<uint8_t>(255 - shade), 128, 255});
        }
        EXPECT_TRUE(settles()) << bursts[b].name;
    }
    mainQueue->sync([&] { controller->stop(true); });
}

}  // namespace
}  // namespace kavro::test
