// The whole controlled video path for real: an Xvfb screen with a known
// pattern → X11 capture → the four-tile or H.264 encoder → the TCP sender in
// one network namespace → a small receiver in the other, which frames the
// stream, decodes the first picture and compares it with the pattern.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>

#include "base/Socket.h"
#include "base/ThreadPoolExecutor.h"
#include "platform/linux/LinuxPlatformServices.h"
#include "support/H264TestDecoder.h"
#include "support/LogCapture.h"
#include "support/NetworkNamespace.h"
#include "support/RootPainter.h"
#include "support/XvfbDisplay.h"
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

// Accepts one connection on the peer address and decodes until a picture came out.
Received receiveOnePicture(uint16_t port, std::promise<bool>& listening, const std::atomic<bool>& stopping) {
    Received result;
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
    H264TestDecoder decoder;
    while (ok && !stopping && !result.decoded) {
        pollfd entry{connection < 0 ? listener : connection, POLLIN, 0};
        if (::poll(&entry, 1, 50) <= 0) continue;
        if (connection < 0) {
            connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            continue;
        }
        std::vector<uint8_t> buffer(65536);
        const ssize_t n = ::read(connection, buffer.data(), buffer.size());
        if (n <= 0) break;
        for (const auto& frame : framer.append(ByteView(buffer.data(), static_cast<size_t>(n)))) {
            result.codecFlag = frame.header.flags;
            if (frame.header.flags == 1) {
                auto picture = mf444DecodeToPixelBuffer(frame.payload, 0, 0);
                if (!picture) continue;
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
                if (!picture) continue;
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
                    worst =
                        std::max(worst, channelError(picture->data[1][(y / 2) * picture->linesize[1] + x / 2],
                                                     static_cast<int>(std::lround(cb))));
                    worst =
                        std::max(worst, channelError(picture->data[2][(y / 2) * picture->linesize[2] + x / 2],
                                                     static_cast<int>(std::lround(cr))));
                }
                result.maxError = worst;
                result.decoded = true;
            }
        }
    }
    if (connection >= 0) ::close(connection);
    ::close(listener);
    return result;
}

class ControlledVideoEndToEndTest : public ::testing::TestWithParam<VideoQualityMode> {};

TEST_P(ControlledVideoEndToEndTest, TheReceiverDecodesTheDisplayedPattern) {
    KAVRO_REQUIRE_SHARED_XVFB();
    LogCapture log;
    RootPainter painter;
    ASSERT_TRUE(painter.isOpen());
    painter.paintQuadrants();

    std::string reason;
    auto netns = NetworkNamespacePair::create(reason);
    if (!netns) GTEST_SKIP() << reason;
    ASSERT_TRUE(netns->enterLocal());
    ASSERT_TRUE(netns->isInsideLocal());

    // Inside the local namespace from here: every queue thread made below stays in it.
    auto mainQueue = std::make_shared<SerialQueue>("test.main");
    auto previousMain = mainExecutorPtr();
    setMainExecutor(mainQueue);

    std::atomic<bool> stopping{false};
    std::promise<bool> listening;
    auto listeningReady = listening.get_future();
    std::promise<Received> received;
    auto receivedFuture = received.get_future();
    auto peer = netns->startInPeer([&] { received.set_value(receiveOnePicture(6000, listening, stopping)); });
    ASSERT_TRUE(listeningReady.get());

    auto store = std::make_shared<RuntimeStore>();
    std::shared_ptr<ControlledVideoSessionController> controller;
    std::atomic<bool> firstFrame{false};
    mainQueue->sync([&] {
        store->mutate([](RuntimeSnapshot& s) {
            s.generation = SessionGeneration(11);
            s.role = SessionRole::controlled;
        });
        controller = ControlledVideoSessionController::create(store, platform::makeLinuxPlatformServices());
        controller->firstFrameHandler = [&](SessionGeneration) { firstFrame = true; };
        ControllerVideoRequest request;
        request.fps = 30;
        request.bitrate = 80000000;
        request.videoQuality = GetParam();
        request.controllerSupportsMF444 = true;
        controller->start(NetworkNamespacePair::peerAddress, NetworkNamespacePair::localAddress, 6000,
                          request, SessionGeneration(11));
    });

    const bool arrived = receivedFuture.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    stopping = true;
    peer.join();
    mainQueue->sync([&] { controller->stop(true); });
    ASSERT_TRUE(arrived) << "no picture within 20 s";
    const auto result = receivedFuture.get();
    EXPECT_TRUE(result.decoded);
    EXPECT_EQ(result.codecFlag, GetParam() == VideoQualityMode::ultra ? 1u : 0u);
    EXPECT_EQ(result.width, xvfbWidth);
    EXPECT_EQ(result.height, xvfbHeight);
    EXPECT_LE(result.maxError, 6);
    mainQueue->sync([&] { controller.reset(); });
    setMainExecutor(previousMain);
    mainQueue->stop();
}

INSTANTIATE_TEST_SUITE_P(BothCodecs, ControlledVideoEndToEndTest,
                         ::testing::Values(VideoQualityMode::standard, VideoQualityMode::ultra),
                         [](const auto& info) {
                             return info.param == VideoQualityMode::ultra ? std::string("FourTile")
                                                                          : std::string("H264");
                         });

}  // namespace
}  // namespace kavro::test
