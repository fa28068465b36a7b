// The video sender on real sockets, always inside a private pair of network
// namespaces: the sender in the local one, the controller's end in the peer one.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>

#include "base/Socket.h"
#include "support/LogCapture.h"
#include "support/ManualExecutor.h"
#include "support/net/NetworkNamespace.h"
#include "video_send/VideoSenderService.h"

namespace kavro::test {
namespace {

using Kind = VideoSenderEvent::Kind;
using Clock = std::chrono::steady_clock;

// The controller's end: listens on the peer address, accepts one connection and
// reads everything (or, with reading off, holds the connection without reading).
class PeerEnd {
  public:
    PeerEnd(NetworkNamespacePair& netns, uint16_t port, bool reading = true) : reading_(reading) {
        std::promise<bool> listening;
        auto ready = listening.get_future();
        thread_ = netns.startInPeer([this, port, &listening] { run(port, listening); });
        EXPECT_TRUE(ready.get()) << "peer listener";
    }
    ~PeerEnd() {
        stopping_ = true;
        thread_.join();
    }

    // Waits (up to a generous bound) until at least `count` bytes arrived.
    Bytes waitForBytes(size_t count) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(10), [&] { return received_.size() >= count; });
        return received_;
    }
    size_t receivedCount() {
        std::lock_guard lock(mutex_);
        return received_.size();
    }

  private:
    void run(uint16_t port, std::promise<bool>& listening) {
        const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        int small = 65536;
        setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr = *parseIPv4(NetworkNamespacePair::peerAddress);
        const bool ok = ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                        ::listen(listener, 4) == 0;
        listening.set_value(ok);
        int connection = -1;
        while (!stopping_ && ok) {
            pollfd entry{connection < 0 ? listener : connection, POLLIN, 0};
            if (::poll(&entry, 1, 20) <= 0) continue;
            if (connection < 0) {
                connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                continue;
            }
            if (!reading_) {
                ::usleep(20000);
                continue;
            }
            uint8_t buffer[65536];
            const ssize_t n = ::read(connection, buffer, sizeof buffer);
            if (n <= 0) {
                // Closed by the sender (a superseded start, say): the next connection is served.
                ::close(connection);
                connection = -1;
                continue;
            }
            std::lock_guard lock(mutex_);
            received_.insert(received_.end(), buffer, buffer + n);
            changed_.notify_all();
        }
        if (connection >= 0) ::close(connection);
        ::close(listener);
    }

    const bool reading_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    Bytes received_;
};

class VideoSenderServiceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        KAVRO_ENTER_LOCAL_NAMESPACE(netns);
        sender = VideoSenderService::create(clock);
    }
    void TearDown() override {
        sender.reset();
        netns.reset();
    }

    VideoSenderConfiguration configuration(uint64_t generation, uint16_t port = 6000,
                                           std::string peer = NetworkNamespacePair::peerAddress,
                                           std::string local = NetworkNamespacePair::localAddress) {
        return {local, peer, port, SessionGeneration(generation)};
    }
    void start(const VideoSenderConfiguration& c) {
        sender->start(c, [this](const VideoSenderEvent& event, SessionGeneration generation) {
            std::lock_guard lock(eventsMutex);
            events.push_back({event, generation.rawValue});
            eventsChanged.notify_all();
        });
    }
    // Waits (generously) for the n-th event and returns all so far.
    std::vector<std::pair<VideoSenderEvent, uint64_t>> waitForEvents(size_t count, double seconds = 10) {
        std::unique_lock lock(eventsMutex);
        eventsChanged.wait_for(lock, std::chrono::duration<double>(seconds),
                               [&] { return events.size() >= count; });
        return events;
    }
    std::vector<Kind> kinds() {
        std::lock_guard lock(eventsMutex);
        std::vector<Kind> result;
        for (const auto& e : events) result.push_back(e.first.kind);
        return result;
    }
    // Runs an empty task on the sender's queue: everything queued before it has run.
    void drain() { sender->send(EncodedH264Frame{}, 0, 0); }

    LogCapture log{true};
    ManualClock clock;
    std::unique_ptr<NetworkNamespacePair> netns;
    std::shared_ptr<VideoSenderService> sender;
    std::mutex eventsMutex;
    std::condition_variable eventsChanged;
    std::vector<std::pair<VideoSenderEvent, uint64_t>> events;
};

EncodedH264Frame h264Frame(uint64_t generation, Bytes payload) {
    EncodedH264Frame frame;
    frame.annexB = std::move(payload);
    frame.isKeyFrame = true;
    frame.width = 1920;
    frame.height = 1080;
    frame.generation = SessionGeneration(generation);
    return frame;
}

EncodedMF444Frame fourTileFrame(uint64_t generation, size_t size) {
    EncodedMF444Frame frame;
    frame.payload = std::make_shared<const Bytes>(size, 0xAB);
    frame.width = 2560;
    frame.height = 1440;
    frame.desktopWidth = 5120;
    frame.desktopHeight = 2880;
    frame.generation = SessionGeneration(generation);
    frame.encodeMilliseconds = 4.256;
    return frame;
}

TEST_F(VideoSenderServiceTest, WritesEachFrameBehindItsExactHeader) {
    EXPECT_EQ(sender->diagnosticSummary(),
              "serial=0,state=idle,fd=-1,generation=0,frame_id=0,first=0,last_send_age_ms=-1,local=-,peer=-,"
              "last_error=-");
    PeerEnd peer(*netns, 6000);
    start(configuration(9));
    waitForEvents(2);
    EXPECT_EQ(kinds(), (std::vector<Kind>{Kind::connecting, Kind::connected}));

    const Bytes accessUnit = {0, 0, 0, 1, 0x65};
    auto first = sender->send(h264Frame(9, accessUnit), 3840, 2160);
    EXPECT_TRUE(first.success);
    EXPECT_EQ(first.bytes, 65);
    const Bytes expectedHeader = {
        'M',  'R',  'K', 'V', 3,    0,    60, 0,  // magic, version 3, header length 60
        0,    0,    0,   0,                       // frameID 0
        0,    0,    1,   0,                       // packet 0 of 1
        5,    0,    0,   0,   5,    0,    0,  0,  // frame and payload size
        0,    0,    0,   0,                       // flags: H.264
        0x80, 0x07, 0,   0,   0x38, 0x04, 0,  0,  // 1920 x 1080
        0x00, 0x0F, 0,   0,   0x70, 0x08, 0,  0,  // desktop 3840 x 2160
        0,    0,    0,   0,   0,    0,    0,  0,  // colour mode, transfer
        8,    0,    0,   0,   0,    1,    0,  0,  // bit depth 8, HDR flags 256
    };
    Bytes expected = expectedHeader;
    expected.insert(expected.end(), accessUnit.begin(), accessUnit.end());
    EXPECT_EQ(peer.waitForBytes(65), expected);

    // Refused without a write: another generation, an empty payload, one byte over the H.264 limit.
    EXPECT_EQ(sender->send(h264Frame(8, accessUnit), 0, 0), VideoSendResult{});
    EXPECT_EQ(sender->send(h264Frame(9, {}), 0, 0), VideoSendResult{});
    EXPECT_EQ(sender->send(h264Frame(9, Bytes(VideoSenderService::h264PayloadLimit + 1, 1)), 0, 0),
              VideoSendResult{});

    // The second frame: frame id 1, the four-tile flag, desktop sizes from the frame.
    clock.advance(30.0);
    auto second = sender->send(fourTileFrame(9, 1000));
    EXPECT_TRUE(second.success);
    auto bytes = peer.waitForBytes(65 + 1060);
    ASSERT_EQ(bytes.size(), 65u + 1060u);
    const Bytes secondHeader(bytes.begin() + 65, bytes.begin() + 125);
    EXPECT_EQ(Bytes(secondHeader.begin() + 8, secondHeader.begin() + 12), (Bytes{1, 0, 0, 0}));
    EXPECT_EQ(Bytes(secondHeader.begin() + 24, secondHeader.begin() + 28), (Bytes{1, 0, 0, 0}));
    EXPECT_EQ(Bytes(secondHeader.begin() + 36, secondHeader.begin() + 44),
              (Bytes{0x00, 0x14, 0, 0, 0x40, 0x0B, 0, 0}));

    clock.advance(1.5);
    const std::string summary = sender->diagnosticSummary();
    EXPECT_EQ(summary.rfind("serial=1,state=sending-ultra,fd=", 0), 0u) << summary;
    EXPECT_NE(summary.find(",generation=9,frame_id=2,first=1,last_send_age_ms=1500,local=10.77.0.1:"),
              std::string::npos)
        << summary;
    EXPECT_NE(summary.find(",peer=10.77.0.2:6000,last_error=-"), std::string::npos) << summary;

    EXPECT_EQ(kinds(), (std::vector<Kind>{Kind::connecting, Kind::connected, Kind::firstFrameSent}));
    const auto trace = log.messages("VIDEO][TRACE][SOCKET");
    ASSERT_FALSE(trace.empty());
    EXPECT_EQ(trace[0], "action=start serial=1 generation=9 local=10.77.0.1:0 peer=10.77.0.2:6000");
    bool firstFrameLine = false;
    for (const auto& line : trace)
        firstFrameLine |= line.find("action=first-frame serial=1 fd=") == 0 &&
                          line.find(" generation=9 frame_id=1 local=10.77.0.1:") != std::string::npos;
    EXPECT_TRUE(firstFrameLine);
    auto latency = log.messages("VIDEO][SEND][LATENCY");
    ASSERT_EQ(latency.size(), 1u);
    EXPECT_EQ(latency[0].rfind("generation=9 frames=2 avg_send_ms=", 0), 0u) << latency[0];
    EXPECT_NE(latency[0].find(" backlog_frames=0"), std::string::npos);
    EXPECT_EQ(log.messages("VIDEO][SEND][LOW_LATENCY").size(), 1u);

    sender->stop();
    drain();
    EXPECT_EQ(log.messages("VIDEO][SEND").back(), "stopped generation=9");
    EXPECT_EQ(sender->send(h264Frame(9, accessUnit), 0, 0), VideoSendResult{});
    EXPECT_NE(sender->diagnosticSummary().find(",state=stopped,fd=-1,"), std::string::npos);
}

TEST_F(VideoSenderServiceTest, ARefusedConnectReachesTheOwnerAsAnError) {
    start(configuration(4, 6001));  // nobody listens on 6001
    auto all = waitForEvents(2);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[1].first,
              (VideoSenderEvent{Kind::error, socketErrorDescription("connect complete", ECONNREFUSED)}));
    EXPECT_EQ(all[1].second, 4u);
    drain();
    const std::string summary = sender->diagnosticSummary();
    EXPECT_NE(summary.find(",state=connect-error,fd=-1,"), std::string::npos) << summary;
    EXPECT_NE(summary.find("Connection refused,so_error="), std::string::npos) << summary;
    bool closed = false;
    for (const auto& line : log.messages("VIDEO][TRACE][SOCKET"))
        closed |= line.find("reason=connect-error") != std::string::npos;
    EXPECT_TRUE(closed);
    EXPECT_EQ(sender->send(h264Frame(4, {0, 0, 0, 1, 9}), 0, 0), VideoSendResult{});
}

TEST_F(VideoSenderServiceTest, APeerThatNeverAnswersTimesOutAfterTwoAndAHalfSeconds) {
    const auto began = Clock::now();
    start(configuration(5, 6000, NetworkNamespacePair::silentAddress));
    auto all = waitForEvents(2, 15);
    const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[1].first, (VideoSenderEvent{Kind::error, "TCP video connect timeout peer=10.77.0.9:6000"}));
    EXPECT_GE(seconds, 2.4);
    EXPECT_LT(seconds, 6.0);
    drain();
    EXPECT_NE(sender->diagnosticSummary().find(
                  ",last_error=TCP video connect timeout peer=10.77.0.9:6000,so_error="),
              std::string::npos);
}

TEST_F(VideoSenderServiceTest, StopCancelsAPendingConnectWithoutAnEvent) {
    start(configuration(5, 6000, NetworkNamespacePair::silentAddress));
    waitForEvents(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let the connect begin
    const auto stopped = Clock::now();
    sender->stop();
    drain();
    const double seconds = std::chrono::duration<double>(Clock::now() - stopped).count();
    EXPECT_LT(seconds, 1.0) << "the connect loop notices the stop within a poll slice";
    EXPECT_EQ(kinds(), std::vector<Kind>{Kind::connecting});
    const auto trace = log.messages("VIDEO][TRACE][SOCKET");
    bool cancelled = false;
    bool closed = false;
    for (const auto& line : trace) {
        cancelled |= line.rfind("action=connect-cancelled serial=1 fd=", 0) == 0 &&
                     line.find(" generation=5 latest_serial=2 local=10.77.0.1:") != std::string::npos;
        closed |= line.find("reason=connect-cancelled") != std::string::npos;
    }
    EXPECT_TRUE(cancelled);
    EXPECT_TRUE(closed);
}

TEST_F(VideoSenderServiceTest, ANewerStartSupersedesAnOlderOneStillQueued) {
    PeerEnd peer(*netns, 6000);
    start(configuration(1));
    start(configuration(2));
    drain();
    const auto trace = log.messages("VIDEO][TRACE][SOCKET");
    if (std::find(trace.begin(), trace.end(), "action=start-superseded serial=1 generation=1") !=
        trace.end()) {
        waitForEvents(2);
        EXPECT_EQ(kinds(), (std::vector<Kind>{Kind::connecting, Kind::connected}));
    } else {
        // The first start ran before the second was queued (a loaded machine):
        // whatever it got to, the newer start ends connected and nothing of the
        // older one follows it.
        std::unique_lock lock(eventsMutex);
        eventsChanged.wait_for(lock, std::chrono::seconds(10), [&] {
            return !events.empty() && events.back().first.kind == Kind::connected &&
                   events.back().second == 2u;
        });
    }
    std::lock_guard lock(eventsMutex);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().first.kind, Kind::connected);
    EXPECT_EQ(events.back().second, 2u);
}

TEST_F(VideoSenderServiceTest, AddressesOutsideTheLinkAreRefusedBeforeAnyPacket) {
    struct Case {
        VideoSenderConfiguration configuration;
        std::string error;
    };
    const std::vector<Case> cases = {
        {configuration(1, 6000, "10.77.0.2", "192.168.1.1"), "invalid local Kavro address 192.168.1.1"},
        {configuration(2, 6000, "192.168.1.2"), "invalid peer Kavro address 192.168.1.2"},
        {configuration(3, 6000, "10.77.0.2", "10.77.0.300"), "inet_pton local failed 10.77.0.300"},
        {configuration(4, 6000, "10.77.0.300"), "inet_pton peer failed 10.77.0.300"},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        start(cases[i].configuration);
        auto all = waitForEvents(2 * (i + 1));
        ASSERT_EQ(all.size(), 2 * (i + 1));
        EXPECT_EQ(all.back().first, (VideoSenderEvent{Kind::error, cases[i].error}));
    }
}

TEST_F(VideoSenderServiceTest, AReaderThatStopsReadingEndsTheSendAfterTheSendTimeout) {
    PeerEnd peer(*netns, 6000, false);
    start(configuration(6));
    waitForEvents(2);
    ASSERT_EQ(kinds().back(), Kind::connected);

    ASSERT_TRUE(sender->send(fourTileFrame(6, 1000)).success);
    // Big frames fill both socket buffers; the write that then makes no progress for 250 ms fails.
    VideoSendResult result;
    int sent = 0;
    for (; sent < 20; ++sent) {
        result = sender->send(fourTileFrame(6, 4 << 20));
        if (!result.success) break;
    }
    ASSERT_FALSE(result.success) << "a stalled reader must end the send";
    EXPECT_EQ(result.bytes, 0);
    EXPECT_GE(result.elapsedMilliseconds, 240.0);
    EXPECT_LT(result.elapsedMilliseconds, 2000.0);

    waitForEvents(4);
    EXPECT_EQ(kinds(),
              (std::vector<Kind>{Kind::connecting, Kind::connected, Kind::firstFrameSent, Kind::peerClosed}))
        << sent << " frames went through first";
    const std::string summary = sender->diagnosticSummary();
    EXPECT_NE(summary.find(",state=send-failed,fd=-1,"), std::string::npos) << summary;
    EXPECT_NE(
        summary.find(",last_error=segment=payload,errno=" + std::to_string(EAGAIN) + ",so_error=0,text="),
        std::string::npos)
        << summary;
    bool closed = false;
    for (const auto& line : log.messages("VIDEO][TRACE][SOCKET"))
        closed |= line.find("reason=ultra-send-failed") != std::string::npos;
    EXPECT_TRUE(closed);
    EXPECT_EQ(log.messages("VIDEO][SEND", "WARN").size(), 1u);

    EXPECT_EQ(sender->send(fourTileFrame(6, 10)), VideoSendResult{});
    EXPECT_EQ(kinds().size(), 4u) << "peerClosed only once";
}

TEST_F(VideoSenderServiceTest, SocketHelpersDescribeEndpointsAndRefuseBadAddresses) {
    EXPECT_EQ(socketEndpointDescription(-1, false), "-");
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(socketEndpointDescription(fd, true), "-") << "not connected";
    bindLocalAddress(fd, NetworkNamespacePair::localAddress);
    EXPECT_EQ(socketEndpointDescription(fd, false).rfind("10.77.0.1:", 0), 0u);
    try {
        bindLocalAddress(fd, "10.77.0.1");
        ADD_FAILURE() << "a second bind must fail";
    } catch (const SenderSocketError& error) {
        EXPECT_EQ(std::string(error.what()), socketErrorDescription("bind local", EINVAL));
    }
    ::close(fd);
    const char buffer[8] = {'1', '0', '.', 0, 'x', 'y', 0, 0};
    EXPECT_EQ(stringFromCCharTuple(buffer, sizeof buffer), "10.");
    const char invalid[4] = {'a', static_cast<char>(0xFF), 'b', 0};
    EXPECT_EQ(stringFromCCharTuple(invalid, sizeof invalid),
              "a\xEF\xBF\xBD"
              "b");
}

}  // namespace
}  // namespace kavro::test
