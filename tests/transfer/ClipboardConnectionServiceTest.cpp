// The clipboard transport on real sockets inside two private network
// namespaces joined by a veth link: the server listens on the local end
// (10.77.0.1) for the peer end (10.77.0.2); clients and raw peers connect from
// the peer end, or from the local end itself for a wrong address.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <thread>

#include "../wire/WireTestSupport.h"
#include "base/Socket.h"
#include "model/ClipboardMessageType.h"
#include "support/LogCapture.h"
#include "support/net/NetworkNamespace.h"
#include "support/net/ReadExactly.h"
#include "transfer/ClipboardFakes.h"
#include "transfer/clipboard/ClipboardConnectionService.h"
#include "wire/LittleEndian.h"

namespace kavro::test {
namespace {

using Kind = ClipboardConnectionEvent::Kind;
using SteadyClock = std::chrono::steady_clock;
constexpr uint16_t port = 5002;
const SessionGeneration generation(3);

ClipboardPacket packet(ClipboardMessageType type, uint64_t id, Bytes payload, uint32_t flags = 0) {
    return clipboardPacket(type, id, std::move(payload), flags);
}

// What one service reported, in order, with a wait for the next of a kind.
class Recorder {
  public:
    ClipboardConnectionService::EventHandler events() {
        return [this](const ClipboardConnectionEvent& event, SessionGeneration g) {
            std::lock_guard lock(mutex_);
            events_.push_back({event, g, SteadyClock::now()});
            changed_.notify_all();
        };
    }
    // Each packet is let go at once, unless holding() says to keep them until release().
    ClipboardConnectionService::PacketHandler packets() {
        return [this](ReceivedClipboardPacket received) {
            std::lock_guard lock(mutex_);
            if (holding_) {
                held_.push_back(std::move(received.handoff));
            } else {
                received.handoff.reset();
            }
            packets_.push_back(std::move(received));
            changed_.notify_all();
        };
    }
    void holding() {
        std::lock_guard lock(mutex_);
        holding_ = true;
    }
    void release() {
        std::vector<std::shared_ptr<void>> held;
        {
            std::lock_guard lock(mutex_);
            holding_ = false;
            held.swap(held_);
        }
    }
    struct Entry {
        ClipboardConnectionEvent event;
        SessionGeneration generation;
        SteadyClock::time_point time;
    };
    // The count-th event of the kind (1 for the first), waiting up to the timeout.
    std::optional<Entry> waitEvent(Kind kind, int count = 1, double seconds = 10) {
        std::unique_lock lock(mutex_);
        std::optional<Entry> found;
        changed_.wait_for(lock, std::chrono::duration<double>(seconds), [&] {
            int seen = 0;
            for (const auto& e : events_) {
                if (e.event.kind == kind && ++seen == count) {
                    found = e;
                    return true;
                }
            }
            return false;
        });
        return found;
    }
    bool waitPackets(size_t count, double seconds = 10) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::duration<double>(seconds),
                                 [&] { return packets_.size() >= count; });
    }
    std::vector<ClipboardConnectionEvent::Kind> kinds() {
        std::lock_guard lock(mutex_);
        std::vector<Kind> out;
        for (const auto& e : events_) out.push_back(e.event.kind);
        return out;
    }
    std::vector<Entry> history() {
        std::lock_guard lock(mutex_);
        return events_;
    }
    // The first event after `after` that matches, waiting up to the timeout.
    std::optional<Entry> waitAfter(SteadyClock::time_point after,
                                   const std::function<bool(const Entry&)>& match, double seconds = 10) {
        std::unique_lock lock(mutex_);
        std::optional<Entry> found;
        changed_.wait_for(lock, std::chrono::duration<double>(seconds), [&] {
            for (const auto& e : events_) {
                if (e.time >= after && match(e)) {
                    found = e;
                    return true;
                }
            }
            return false;
        });
        return found;
    }
    std::vector<ReceivedClipboardPacket> packetsSoFar() {
        std::lock_guard lock(mutex_);
        return packets_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Entry> events_;
    std::vector<ReceivedClipboardPacket> packets_;
    bool holding_ = false;
    std::vector<std::shared_ptr<void>> held_;
};

int rawConnect(const char* to) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in target = ipv4SocketAddress(*parseIPv4(to), port);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
        ::close(fd);
        return -1;
    }
    timeval timeout{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    return fd;
}

void writeAll(int fd, ByteView bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        ASSERT_GT(n, 0) << errno;
        sent += static_cast<size_t>(n);
    }
}

class ClipboardConnectionServiceTest : public testing::Test {
  protected:
    void SetUp() override {
        KAVRO_ENTER_LOCAL_NAMESPACE(netns);
        // Its queues, and so its sockets, start in the local namespace.
        server = std::make_shared<ClipboardConnectionService>();
    }

    void startServer(const std::string& expectedPeer = NetworkNamespacePair::peerAddress) {
        server->start({ClipboardConnectionRole::server, NetworkNamespacePair::localAddress, expectedPeer,
                       port, generation},
                      serverRecord.events(), serverRecord.packets());
        ASSERT_TRUE(serverRecord.waitEvent(Kind::listening));
    }
    // A client service whose queues (and so its sockets) live in the peer namespace.
    std::shared_ptr<ClipboardConnectionService> peerClient() {
        std::shared_ptr<ClipboardConnectionService> client;
        netns->startInPeer([&] { client = std::make_shared<ClipboardConnectionService>(); }).join();
        return client;
    }
    // Runs body on a thread in the peer namespace and waits for it.
    void inPeer(std::function<void()> body) { netns->startInPeer(std::move(body)).join(); }

    std::unique_ptr<NetworkNamespacePair> netns;
    LogCapture log{true};
    Recorder serverRecord;
    Recorder clientRecord;
    std::shared_ptr<ClipboardConnectionService> server;
};

TEST_F(ClipboardConnectionServiceTest, EachSideSaysHelloFirstThenPacketsCrossInOrder) {
    startServer();
    auto client = peerClient();
    client->start({ClipboardConnectionRole::client, NetworkNamespacePair::peerAddress,
                   NetworkNamespacePair::localAddress, port, generation},
                  clientRecord.events(), clientRecord.packets());
    ASSERT_TRUE(clientRecord.waitEvent(Kind::connected));
    ASSERT_TRUE(serverRecord.waitEvent(Kind::connected));
    ASSERT_TRUE(clientRecord.waitPackets(1));
    ASSERT_TRUE(serverRecord.waitPackets(1));

    // The largest payload, a small one and an empty one, in both directions.
    const std::vector<ClipboardPacket> packets = {
        packet(ClipboardMessageType::textUTF16, 1, patternBytes(ClipboardPacketHeader::payloadLimit, 3)),
        packet(ClipboardMessageType::dib, 2, patternBytes(100, 5), 2),
        packet(ClipboardMessageType::clipboardClear, 3, {}),
    };
    for (const auto& p : packets) {
        EXPECT_TRUE(client->send(p));
        EXPECT_TRUE(server->send(p));
    }
    ASSERT_TRUE(serverRecord.waitPackets(4, 30));
    ASSERT_TRUE(clientRecord.waitPackets(4, 30));
    for (auto* record : {&serverRecord, &clientRecord}) {
        const auto got = record->packetsSoFar();
        ASSERT_EQ(got.size(), 4u);
        EXPECT_EQ(got[0].packet, packet(ClipboardMessageType::hello, 0, {}));
        for (size_t i = 0; i < packets.size(); ++i) {
            EXPECT_EQ(got[i + 1].packet, packets[i]);
            EXPECT_EQ(got[i + 1].generation, generation);
        }
    }
    EXPECT_EQ(serverRecord.kinds(), (std::vector<Kind>{Kind::starting, Kind::listening, Kind::connected}));
    EXPECT_EQ(clientRecord.kinds(), (std::vector<Kind>{Kind::starting, Kind::connecting, Kind::connected}));
    EXPECT_TRUE(log.contains(
        "[CLIP][TCP] [bg] connected generation=3 role=server local=10.77.0.1 peer=10.77.0.2:5002"));
    EXPECT_TRUE(log.contains("listening generation=3 local=10.77.0.1:5002"));
}

TEST_F(ClipboardConnectionServiceTest, ARawPeerSeesTheHelloFirstAndAStreamCutIntoSingleBytesReadsTheSame) {
    startServer();
    const std::vector<ClipboardPacket> packets = {
        packet(ClipboardMessageType::textUTF16, 1, utf16LEData("one byte at a time")),
        packet(ClipboardMessageType::remoteFileOffer, 0, {'R', 'O', 'V', 'U'}),
    };
    inPeer([&] {
        const int fd = rawConnect(NetworkNamespacePair::localAddress);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(readExactly(fd, 40), packet(ClipboardMessageType::hello, 0, {}).encode());
        Bytes stream;
        for (const auto& p : packets) {
            const Bytes bytes = p.encode();
            stream.insert(stream.end(), bytes.begin(), bytes.end());
        }
        for (uint8_t byte : stream) writeAll(fd, ByteView(&byte, 1));
        ASSERT_TRUE(serverRecord.waitPackets(2));
        // A header with a bad magic ends the connection with a protocol error.
        writeAll(fd, Bytes(40, 0xEE));
        EXPECT_EQ(readExactly(fd, 1).size(), 0u) << "the server closes the connection";
        ::close(fd);
    });
    const auto got = serverRecord.packetsSoFar();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].packet, packets[0]);
    EXPECT_EQ(got[1].packet, packets[1]);
    const auto error = serverRecord.waitEvent(Kind::protocolError);
    ASSERT_TRUE(error);
    const auto disconnected = serverRecord.waitEvent(Kind::disconnected);
    ASSERT_TRUE(disconnected);
    EXPECT_EQ(disconnected->event.text, "protocol error: " + error->event.text);
    EXPECT_TRUE(log.contains("disconnected generation=3 reason=protocol error: "));

    // The listener accepts the next connection.
    inPeer([&] {
        const int fd = rawConnect(NetworkNamespacePair::localAddress);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(readExactly(fd, 40).size(), 40u);
        ::close(fd);
    });
    EXPECT_TRUE(serverRecord.waitEvent(Kind::connected, 2));
}

TEST_F(ClipboardConnectionServiceTest, AConnectionFromAnotherAddressIsRefusedAndTheRightPeerStillGetsIn) {
    startServer();
    // From the local end itself: the source is 10.77.0.1, not the expected peer.
    const int stranger = rawConnect(NetworkNamespacePair::localAddress);
    ASSERT_GE(stranger, 0);
    EXPECT_EQ(readExactly(stranger, 1).size(), 0u) << "no hello for a stranger";
    ::close(stranger);
    const auto rejected = serverRecord.waitEvent(Kind::rejectedPeer);
    ASSERT_TRUE(rejected);
    EXPECT_EQ(rejected->event.text, NetworkNamespacePair::localAddress);
    EXPECT_TRUE(log.contains("rejected unexpected peer=10.77.0.1 expected=10.77.0.2"));

    inPeer([&] {
        const int fd = rawConnect(NetworkNamespacePair::localAddress);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(readExactly(fd, 40).size(), 40u);
        ::close(fd);
    });
    EXPECT_TRUE(serverRecord.waitEvent(Kind::connected));
}

TEST_F(ClipboardConnectionServiceTest, SendSaysWhetherThePacketWasQueued) {
    const auto small = packet(ClipboardMessageType::textUTF16, 1, {1, 0});
    EXPECT_EQ(server->send(small).failure, "not started");
    startServer();
    EXPECT_EQ(server->send(small).failure, "not connected");
    auto oversized = packet(ClipboardMessageType::dib, 1, Bytes(ClipboardPacketHeader::payloadLimit + 1, 0));
    EXPECT_FALSE(server->send(oversized));
    auto mismatched = small;
    mismatched.header.payloadSize = 7;
    EXPECT_FALSE(server->send(mismatched));
    server->stop();
    EXPECT_EQ(server->send(small).failure, "not started");
}

TEST_F(ClipboardConnectionServiceTest, AClientRetriesAFailedConnectAfter600MsAndAnEndedOneAfter500Ms) {
    auto client = peerClient();
    client->start({ClipboardConnectionRole::client, NetworkNamespacePair::peerAddress,
                   NetworkNamespacePair::localAddress, port, generation},
                  clientRecord.events(), clientRecord.packets());
    const auto failed = clientRecord.waitEvent(Kind::disconnected);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->event.text, "connect failed errno=" + std::to_string(ECONNREFUSED));
    const auto second = clientRecord.waitEvent(Kind::connecting, 2);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->event.attempt, 2);
    EXPECT_GE(second->time - failed->time, std::chrono::milliseconds(550));

    // Now a peer that takes the connection and closes it.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const sockaddr_in address = ipv4SocketAddress(*parseIPv4(NetworkNamespacePair::localAddress), port);
    ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    const int fd = ::accept(listener, nullptr, nullptr);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(clientRecord.waitEvent(Kind::connected));
    EXPECT_EQ(readExactly(fd, 40).size(), 40u);
    const auto closedAt = SteadyClock::now();
    ::close(fd);
    ::close(listener);
    const auto ended =
        clientRecord.waitAfter(closedAt, [](const auto& e) { return e.event.kind == Kind::disconnected; });
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->event.text, "peer closed");
    const auto reconnect =
        clientRecord.waitAfter(ended->time, [](const auto& e) { return e.event.kind == Kind::connecting; });
    ASSERT_TRUE(reconnect);
    EXPECT_GE(reconnect->time - ended->time, std::chrono::milliseconds(450));
    client->stop();
    EXPECT_TRUE(clientRecord.waitEvent(Kind::stopped));
}

TEST_F(ClipboardConnectionServiceTest, StopEndsABlockedReceiveWithStoppedOnly) {
    startServer();
    std::promise<void> release;
    std::thread peer = netns->startInPeer([&] {
        const int fd = rawConnect(NetworkNamespacePair::localAddress);
        ASSERT_GE(fd, 0);
        readExactly(fd, 40);
        release.get_future().wait();
        ::close(fd);
    });
    ASSERT_TRUE(serverRecord.waitEvent(Kind::connected));
    const auto before = SteadyClock::now();
    server->stop();
    ASSERT_TRUE(serverRecord.waitEvent(Kind::stopped));
    EXPECT_LT(SteadyClock::now() - before, std::chrono::seconds(5)) << "the stop woke the receive";
    release.set_value();
    peer.join();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(serverRecord.kinds(),
              (std::vector<Kind>{Kind::starting, Kind::listening, Kind::connected, Kind::stopped}));

    // A new run's events carry its generation; the listener is free again.
    server->start({ClipboardConnectionRole::server, NetworkNamespacePair::localAddress,
                   NetworkNamespacePair::peerAddress, port, SessionGeneration(4)},
                  serverRecord.events(), serverRecord.packets());
    const auto listening = serverRecord.waitEvent(Kind::listening, 2);
    ASSERT_TRUE(listening);
    EXPECT_EQ(listening->generation, SessionGeneration(4));
}

TEST_F(ClipboardConnectionServiceTest, ThePeerWaitsOnItsSocketUntilTheLastPacketIsLetGo) {
    startServer();
    serverRecord.holding();
    // Small packets: the kernel sizes the socket buffers (about 130 KiB on some machines), and
    // several whole packets must be held back there for the count below to mean anything.
    const Bytes one = packet(ClipboardMessageType::textUTF16, 1, patternBytes(4096)).encode();
    size_t written = 0;
    int fd = -1;
    inPeer([&] {
        fd = rawConnect(NetworkNamespacePair::localAddress);
        ASSERT_GE(fd, 0);
        readExactly(fd, 40);
        // Until the peer's own buffers are full: this side took one packet and nothing more.
        for (;;) {
            const ssize_t n = ::send(fd, one.data() + written % one.size(), one.size() - written % one.size(),
                                     MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n <= 0) break;
            written += static_cast<size_t>(n);
        }
    });
    ASSERT_GE(fd, 0);
    EXPECT_GT(written, 4u * one.size());
    ASSERT_TRUE(serverRecord.waitPackets(1));
    EXPECT_EQ(serverRecord.packetsSoFar().size(), 1u);

    // Let go: the rest follows, one after another, whole.
    serverRecord.release();
    inPeer([&] {
        const size_t tail = written % one.size();
        if (tail != 0) writeAll(fd, ByteView(one.data() + tail, one.size() - tail));
    });
    const size_t total = (written + one.size() - 1) / one.size();
    ASSERT_TRUE(serverRecord.waitPackets(total));
    for (const auto& received : serverRecord.packetsSoFar()) EXPECT_EQ(received.packet.encode(), one);
    ::close(fd);
}

TEST_F(ClipboardConnectionServiceTest, ANewConnectionOfThePeerReplacesAStalledOne) {
    startServer();
    int stalled = -1;
    inPeer([&] {
        stalled = rawConnect(NetworkNamespacePair::localAddress);
        ASSERT_GE(stalled, 0);
        readExactly(stalled, 40);
        // A 16 MiB packet begun with 1 MiB of it, then silence.
        Bytes begun =
            packet(ClipboardMessageType::dib, 1, Bytes(ClipboardPacketHeader::payloadLimit, 7)).encode();
        begun.resize(40 + (1u << 20));
        writeAll(stalled, begun);
    });
    ASSERT_GE(stalled, 0);
    ASSERT_TRUE(serverRecord.waitEvent(Kind::connected));

    // The peer's next connection gets its hello at once and is served.
    inPeer([&] {
        const int fd = rawConnect(NetworkNamespacePair::localAddress);
        ASSERT_GE(fd, 0);
        const auto asked = SteadyClock::now();
        EXPECT_EQ(readExactly(fd, 40), packet(ClipboardMessageType::hello, 0, {}).encode());
        EXPECT_LT(SteadyClock::now() - asked, std::chrono::seconds(5));
        writeAll(fd, packet(ClipboardMessageType::textUTF16, 2, utf16LEData("after")).encode());
        ASSERT_TRUE(serverRecord.waitPackets(1));
        ::close(fd);
    });
    EXPECT_EQ(serverRecord.packetsSoFar().at(0).packet.header.transferID, 2u);
    const auto replaced = serverRecord.waitEvent(Kind::disconnected);
    ASSERT_TRUE(replaced);
    EXPECT_EQ(replaced->event.text, "replaced by a new connection");
    EXPECT_TRUE(serverRecord.waitEvent(Kind::connected, 2));
    inPeer([&] { EXPECT_EQ(readExactly(stalled, 1).size(), 0u) << "the stalled one is closed"; });
    ::close(stalled);
}

TEST_F(ClipboardConnectionServiceTest, APacketThatStopsArrivingEndsItsConnection) {
    server = std::make_shared<ClipboardConnectionService>(0.5);
    startServer();
    int fd = -1;
    inPeer([&] {
        fd = rawConnect(NetworkNamespacePair::localAddress);
        ASSERT_GE(fd, 0);
        readExactly(fd, 40);
        // Whole packets leave nothing waiting: however long the connection then idles, it stays.
        writeAll(fd, packet(ClipboardMessageType::textUTF16, 1, utf16LEData("whole")).encode());
    });
    ASSERT_TRUE(serverRecord.waitPackets(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_FALSE(serverRecord.waitEvent(Kind::disconnected, 1, 0));

    inPeer([&] {
        Bytes begun = packet(ClipboardMessageType::textUTF16, 2, Bytes(4000, 0x41)).encode();
        begun.resize(1000);
        writeAll(fd, begun);
    });
    const auto stalled = serverRecord.waitEvent(Kind::disconnected);
    ASSERT_TRUE(stalled);
    EXPECT_EQ(stalled->event.text, "packet stalled bytes=1000");
    inPeer([&] { EXPECT_EQ(readExactly(fd, 1).size(), 0u); });
    ::close(fd);
}

TEST_F(ClipboardConnectionServiceTest, APortInUseIsRetriedAndNamesThisProcess) {
    const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = ipv4SocketAddress(*parseIPv4(NetworkNamespacePair::localAddress), port);
    ASSERT_EQ(::bind(holder, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(holder, 1), 0);
    server->start({ClipboardConnectionRole::server, NetworkNamespacePair::localAddress,
                   NetworkNamespacePair::peerAddress, port, generation},
                  serverRecord.events(), serverRecord.packets());
    const auto failed = serverRecord.waitEvent(Kind::disconnected, 2);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->event.text, "listen failed errno=" + std::to_string(EADDRINUSE));
    EXPECT_TRUE(log.contains("listener bind failed local=10.77.0.1:5002 pid=" + std::to_string(::getpid()) +
                             " role="));
    ::close(holder);
    EXPECT_TRUE(serverRecord.waitEvent(Kind::listening));
}

TEST_F(ClipboardConnectionServiceTest, QueuedPacketsThatCannotBeWrittenAreReportedAsDropped) {
    startServer();
    std::promise<void> queued;
    std::thread peer = netns->startInPeer([&] {
        const int fd = rawConnect(NetworkNamespacePair::localAddress);
        ASSERT_GE(fd, 0);
        readExactly(fd, 40);
        // Reads nothing more until the packets wait, then resets the connection.
        queued.get_future().wait();
        linger hard{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        ::close(fd);
    });
    ASSERT_TRUE(serverRecord.waitEvent(Kind::connected));
    for (uint64_t id = 1; id <= 16; ++id) {
        ASSERT_TRUE(server->send(packet(ClipboardMessageType::textUTF16, id, patternBytes(1 << 20))));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    queued.set_value();
    peer.join();
    const auto dropped = serverRecord.waitEvent(Kind::sendDropped);
    ASSERT_TRUE(dropped);
    EXPECT_EQ(dropped->event.rawType, 2u);
    EXPECT_GE(dropped->event.transferID, 1u);
    EXPECT_TRUE(log.contains("send dropped type=2 id=" + std::to_string(dropped->event.transferID)));
    // Once the end is seen, nothing more is queued.
    ASSERT_TRUE(serverRecord.waitEvent(Kind::disconnected));
    EXPECT_EQ(server->send(packet(ClipboardMessageType::textUTF16, 99, {1, 0})).failure, "not connected");
}

}  // namespace
}  // namespace kavro::test
