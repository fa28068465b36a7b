// The receiver on real sockets, inside two private network namespaces joined
// by a veth link: the receiver listens on the local end, peers connect from
// the other end (or, for a wrong address, from the local end itself).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <thread>

#include "../wire/WireTestSupport.h"
#include "base/Socket.h"
#include "base/ThreadPoolExecutor.h"
#include "support/net/NetworkNamespace.h"
#include "video_receive/VideoReceiverService.h"

namespace kavro::test {
namespace {

constexpr uint16_t port = 6000;
using Clock = std::chrono::steady_clock;

VideoFrame videoFrame(uint32_t frameID, size_t payloadBytes) {
    VideoFrame frame;
    frame.header.frameID = frameID;
    frame.header.packetCount = 1;
    frame.header.frameSize = static_cast<uint32_t>(payloadBytes);
    frame.header.payloadSize = static_cast<uint32_t>(payloadBytes);
    frame.header.videoWidth = 1920;
    frame.header.videoHeight = 1080;
    frame.payload = patternBytes(payloadBytes, static_cast<uint8_t>(frameID));
    return frame;
}

Bytes wireBytes(const VideoFrame& frame) {
    return concat({frame.header.encoded(), frame.payload});
}

// Connects from the calling thread's namespace; -1 on failure.
int connectTo(const char* address) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(port);
    target.sin_addr = *parseIPv4(address);
    if (connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

void sendAll(int fd, ByteView bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        ASSERT_GT(n, 0) << errno;
        sent += static_cast<size_t>(n);
    }
}

// True when the other end closed (or reset) the connection within a few seconds.
bool closedByReceiver(int fd) {
    timeval timeout{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    uint8_t byte = 0;
    ssize_t n = recv(fd, &byte, 1, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);
}

class VideoReceiverServiceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        KAVRO_ENTER_LOCAL_NAMESPACE(netns);
        receiver =
            std::make_shared<VideoReceiverService>();  // its queue thread starts in the local namespace
    }
    void TearDown() override {
        receiver.reset();
        for (int fd : clients) close(fd);
    }

    void start(std::string localAddress = NetworkNamespacePair::localAddress, uint64_t generation = 1) {
        receiver->start(
            {std::move(localAddress), NetworkNamespacePair::peerAddress, port, SessionGeneration(generation)},
            [this](VideoFrame frame, SessionGeneration g) {
                std::lock_guard lock(mutex);
                frames.push_back(std::move(frame));
                generations.push_back(g.rawValue);
                changed.notify_all();
            },
            [this](const VideoReceiverEvent& event, SessionGeneration g) {
                std::lock_guard lock(mutex);
                events.push_back(describe(event) + " g" + std::to_string(g.rawValue));
                changed.notify_all();
            });
    }
    static std::string describe(const VideoReceiverEvent& event) {
        using Kind = VideoReceiverEvent::Kind;
        switch (event.kind) {
            case Kind::listening:
                return "listening " + event.text + ":" + std::to_string(event.port);
            case Kind::accepted:
                return "accepted " + event.text;
            case Kind::rejectedPeer:
                return "rejectedPeer " + event.text;
            case Kind::error:
                return "error " + event.text;
            case Kind::peerClosed:
                return "peerClosed";
            case Kind::stopped:
                return "stopped";
        }
        return "?";
    }
    // Waits (generously) until the events so far end with `event`.
    bool waitForEvent(const std::string& event, double seconds = 5) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::duration<double>(seconds),
                                [&] { return !events.empty() && events.back() == event; });
    }
    bool waitForFrames(size_t count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(5), [&] { return frames.size() >= count; });
    }
    std::vector<std::string> eventsSoFar() {
        std::lock_guard lock(mutex);
        return events;
    }
    int connectFromPeer() {
        int fd = -1;
        netns->startInPeer([&fd] { fd = connectTo(NetworkNamespacePair::localAddress); }).join();
        if (fd >= 0) clients.push_back(fd);
        return fd;
    }

    std::unique_ptr<NetworkNamespacePair> netns;
    std::shared_ptr<VideoReceiverService> receiver;
    std::vector<int> clients;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> events;
    std::vector<VideoFrame> frames;
    std::vector<uint64_t> generations;
};

TEST_F(VideoReceiverServiceTest, SplitAndMergedPacketsArriveWholeAndInOrder) {
    start();
    ASSERT_TRUE(waitForEvent("listening 10.77.0.1:6000 g1"));
    int fd = connectFromPeer();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(waitForEvent("accepted 10.77.0.2 g1"));

    std::vector<VideoFrame> sent;
    for (uint32_t id = 0; id < 8; ++id) sent.push_back(videoFrame(id, id == 3 ? 300000 : 100 + id * 37));
    // Packet 0 split in many small writes (header included), 1 to 6 merged into one write, 7 in two halves.
    Bytes first = wireBytes(sent[0]);
    for (size_t offset = 0; offset < first.size(); offset += 7) {
        sendAll(fd, ByteView(first).subspan(offset, std::min<size_t>(7, first.size() - offset)));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));  // separate segments
    }
    Bytes merged;
    for (int i = 1; i <= 6; ++i) merged = concat({merged, wireBytes(sent[i])});
    sendAll(fd, merged);
    Bytes last = wireBytes(sent[7]);
    sendAll(fd, ByteView(last).first(30));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    sendAll(fd, ByteView(last).subspan(30));

    ASSERT_TRUE(waitForFrames(sent.size()));
    std::lock_guard lock(mutex);
    EXPECT_EQ(frames, sent);
    EXPECT_EQ(generations, std::vector<uint64_t>(sent.size(), 1));
}

TEST_F(VideoReceiverServiceTest, WrongAddressIsRefusedAndOneConnectionIsServedAtATime) {
    start();
    ASSERT_TRUE(waitForEvent("listening 10.77.0.1:6000 g1"));
    // From the local end itself: 10.77.0.1 is not the expected peer.
    ASSERT_TRUE(netns->isInsideLocal());
    int stranger = connectTo(NetworkNamespacePair::localAddress);
    ASSERT_GE(stranger, 0);
    clients.push_back(stranger);
    ASSERT_TRUE(waitForEvent("rejectedPeer 10.77.0.1 g1"));
    EXPECT_TRUE(closedByReceiver(stranger));

    int first = connectFromPeer();
    ASSERT_TRUE(waitForEvent("accepted 10.77.0.2 g1"));
    int second = connectFromPeer();  // completes in the backlog, but is not served yet
    ASSERT_GE(second, 0);
    sendAll(second, wireBytes(videoFrame(20, 10)));
    sendAll(first, wireBytes(videoFrame(10, 10)));
    ASSERT_TRUE(waitForFrames(1));
    EXPECT_EQ(eventsSoFar().back(), "accepted 10.77.0.2 g1");

    // Half a packet left behind by the first connection is not carried into the second.
    sendAll(first, ByteView(wireBytes(videoFrame(11, 10))).first(20));
    shutdown(first, SHUT_WR);
    ASSERT_TRUE(waitForFrames(2));
    std::lock_guard lock(mutex);
    EXPECT_EQ(frames[0].header.frameID, 10u);
    EXPECT_EQ(frames[1].header.frameID, 20u);
    EXPECT_EQ(events,
              (std::vector<std::string>{"listening 10.77.0.1:6000 g1", "rejectedPeer 10.77.0.1 g1",
                                        "accepted 10.77.0.2 g1", "peerClosed g1", "accepted 10.77.0.2 g1"}));
}

TEST_F(VideoReceiverServiceTest, StopWhileBlockedInAcceptOrReceiveEndsTheLoopPromptly) {
    struct Case {
        const char* name;
        bool connected;
    };
    for (const Case c : {Case{"waiting for a connection", false}, Case{"waiting for data", true}}) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard lock(mutex);
            events.clear();
        }
        start();
        ASSERT_TRUE(waitForEvent("listening 10.77.0.1:6000 g1"));
        int fd = -1;
        if (c.connected) {
            fd = connectFromPeer();
            ASSERT_TRUE(waitForEvent("accepted 10.77.0.2 g1"));
        }
        const auto before = Clock::now();
        receiver->stop();
        ASSERT_TRUE(waitForEvent("stopped g1"));
        EXPECT_LT(Clock::now() - before, std::chrono::seconds(2));
        if (c.connected) {
            EXPECT_TRUE(closedByReceiver(fd));
        }
    }
    // The listener was closed by its loop: a new run binds the same port again.
    start("10.77.0.1", 2);
    ASSERT_TRUE(waitForEvent("listening 10.77.0.1:6000 g2"));
    EXPECT_GE(connectFromPeer(), 0);
    ASSERT_TRUE(waitForEvent("accepted 10.77.0.2 g2"));
}

TEST_F(VideoReceiverServiceTest, StartRightAfterStartEndsTheFirstRunBeforeTheSecondListens) {
    start("10.77.0.1", 1);
    start("10.77.0.1", 2);
    ASSERT_TRUE(waitForEvent("listening 10.77.0.1:6000 g2"));
    auto events = eventsSoFar();
    // The first loop may not even have opened its listener before it was superseded.
    EXPECT_TRUE(events.size() == 1 ||
                events == std::vector<std::string>(
                              {"listening 10.77.0.1:6000 g1", "stopped g1", "listening 10.77.0.1:6000 g2"}))
        << ::testing::PrintToString(events);
}

TEST_F(VideoReceiverServiceTest, MalformedStreamClosesTheConnectionButKeepsListening) {
    start();
    ASSERT_TRUE(waitForEvent("listening 10.77.0.1:6000 g1"));
    int fd = connectFromPeer();
    ASSERT_TRUE(waitForEvent("accepted 10.77.0.2 g1"));
    Bytes bad = wireBytes(videoFrame(1, 10));
    bad[0] ^= 0xFF;  // magic
    sendAll(fd, bad);
    ASSERT_TRUE(waitForEvent(
        "error Invalid TCP video stream: invalid magic: expected 0x564B524D, actual 0x564B52B2 g1"))
        << ::testing::PrintToString(eventsSoFar());
    EXPECT_TRUE(closedByReceiver(fd));

    int again = connectFromPeer();
    ASSERT_TRUE(waitForEvent("accepted 10.77.0.2 g1"));
    sendAll(again, wireBytes(videoFrame(2, 10)));
    ASSERT_TRUE(waitForFrames(1));
}

TEST_F(VideoReceiverServiceTest, ListenerThatCannotOpenReportsOnce) {
    for (const char* address : {"10.77.0.5", "10.77.0", "not an address"}) {
        {
            std::lock_guard lock(mutex);
            events.clear();
        }
        start(address);
        const std::string expected = std::string("error Unable to listen on ") + address + ":6000 g1";
        ASSERT_TRUE(waitForEvent(expected));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(eventsSoFar(), std::vector<std::string>{expected});
    }
}

}  // namespace
}  // namespace kavro::test
