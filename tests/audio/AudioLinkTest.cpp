// Sender and receiver on real UDP sockets across a veth link between two
// private network namespaces: the sender's queue runs in the peer namespace,
// the receiver listens on the local end.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "audio/AudioReceiverService.h"
#include "audio/AudioSenderService.h"
#include "base/Socket.h"
#include "platform/linux/system/LinuxSocketCalls.h"
#include "support/LogCapture.h"
#include "support/net/NetworkNamespace.h"

namespace kavro::test {
namespace {

using namespace std::chrono_literals;

class AudioLinkTest : public testing::Test {
  protected:
    void SetUp() override {
        KAVRO_ENTER_LOCAL_NAMESPACE(netns);
        receiver = AudioReceiverService::create({nullptr, std::make_shared<platform::LinuxSocketCalls>()});
    }

    void startReceiver() {
        receiver->start(
            AudioReceiverConfiguration{NetworkNamespacePair::localAddress, NetworkNamespacePair::peerAddress,
                                       7001, SessionGeneration(3)},
            [this](ReceivedAudioPacket packet) {
                std::lock_guard lock(mutex);
                if (packet.header.rawType == 2) sequences.push_back(packet.header.sequence);
                changed.notify_all();
            },
            [this](const AudioReceiverEvent& event, SessionGeneration) {
                std::lock_guard lock(mutex);
                events.push_back(event);
                changed.notify_all();
            });
    }
    bool waitFor(const std::function<bool()>& condition) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 10s, condition);
    }
    // A UDP socket of this namespace bound to the address (any port).
    static int boundSocket(const char* address, uint16_t port, bool share = false) {
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        if (share) {
            setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
            setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
        }
        const sockaddr_in local = ipv4SocketAddress(*parseIPv4(address), port);
        if (bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
            close(fd);
            return -1;
        }
        return fd;
    }

    LogCapture log{true};
    std::unique_ptr<NetworkNamespacePair> netns;
    std::shared_ptr<AudioReceiverService> receiver;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<AudioReceiverEvent> events;
    std::vector<uint32_t> sequences;
};

TEST_F(AudioLinkTest, StreamCrossesTheLinkInOrderAndOnlyFromThePeer) {
    startReceiver();
    ASSERT_TRUE(waitFor([&] { return !events.empty(); }));
    ASSERT_EQ(events[0], AudioReceiverEvent::listening());

    // The port is ours alone, however another local program asks for it.
    EXPECT_EQ(boundSocket(NetworkNamespacePair::localAddress, 7001, true), -1);
    EXPECT_EQ(errno, EADDRINUSE);

    constexpr int chunks = 50;  // 0.5 s in 10 ms chunks
    std::thread peer = netns->startInPeer([&] {
        std::promise<void> started;
        auto startedFuture = started.get_future();
        bool once = false;
        // Made last, so it and its queue are gone before what its handler uses.
        auto sender = AudioSenderService::create({nullptr, std::make_shared<platform::LinuxSocketCalls>()});
        sender->start(
            AudioSenderConfiguration{NetworkNamespacePair::peerAddress, NetworkNamespacePair::localAddress,
                                     7001, SessionGeneration(3)},
            [&](const AudioSenderEvent& event, SessionGeneration) {
                if (event == AudioSenderEvent::started() && !once) {
                    once = true;
                    started.set_value();
                }
            });
        ASSERT_EQ(startedFuture.wait_for(10s), std::future_status::ready);
        for (int i = 0; i < chunks; ++i) {
            sender->enqueue(CapturedAudioChunk{
                Bytes(1920, static_cast<uint8_t>(i)), {48000, 2, 16, 1}, SessionGeneration(3)});
            std::this_thread::sleep_for(10ms);
        }
        ASSERT_TRUE(waitFor([&] { return sequences.size() == chunks; }));
        sender->stop();
    });
    peer.join();
    {
        std::lock_guard lock(mutex);
        std::vector<uint32_t> expected(chunks);
        for (int i = 0; i < chunks; ++i) expected[i] = static_cast<uint32_t>(i + 1);
        EXPECT_EQ(sequences, expected);
        EXPECT_THAT(events,
                    testing::IsSupersetOf({AudioReceiverEvent::formatAnnounced({48000, 2, 16, 4, 192000}),
                                           AudioReceiverEvent::firstPCM()}));
    }

    // A datagram from another address of this machine is no peer's.
    const int stranger = boundSocket(NetworkNamespacePair::localAddress, 0);
    ASSERT_GE(stranger, 0);
    const Bytes header = AudioPacketHeader{2, 99, 0, 48000, 2, 16, 1, 4, 192000}.encode();
    const sockaddr_in target = ipv4SocketAddress(*parseIPv4(NetworkNamespacePair::localAddress), 7001);
    ASSERT_EQ(sendto(stranger, header.data(), header.size(), 0, reinterpret_cast<const sockaddr*>(&target),
                     sizeof target),
              static_cast<ssize_t>(header.size()));
    close(stranger);
    EXPECT_TRUE(waitFor([&] {
        return std::count(events.begin(), events.end(),
                          AudioReceiverEvent::rejectedPeer(NetworkNamespacePair::localAddress)) == 1;
    }));

    receiver->stop();
    EXPECT_TRUE(waitFor([&] { return events.back() == AudioReceiverEvent::stopped(); }));
    // Stopped, the port is free again.
    const int again = boundSocket(NetworkNamespacePair::localAddress, 7001);
    EXPECT_GE(again, 0);
    close(again);
}

}  // namespace
}  // namespace kavro::test
