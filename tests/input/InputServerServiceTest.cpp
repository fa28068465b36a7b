// The TCP input server in the local namespace of a namespace pair, with raw
// clients connecting from the peer namespace (the expected peer) or from the
// local one (a stranger).
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/Socket.h"
#include "input/InputServerService.h"
#include "support/net/NetworkNamespace.h"
#include "wire/InputPacketStreamFramer.h"
#include "wire/WireCodingError.h"

namespace kavro::test {
namespace {

using Kind = InputServerEvent::Kind;
using testing::ElementsAre;
using testing::IsEmpty;
using testing::StartsWith;

constexpr uint16_t port = 5000;
const InputPacket helloTagged{100, 0x494E5031, 0, 77, 0};
const InputPacket keyA{4, 0x1E, 0, 0x41, 1};
const InputPacket leftDown{2, 0, 0, 0, 1};

InputPacket move(int32_t x, int32_t y) {
    return {1, x, y, 0, 0};
}

Bytes encode(const std::vector<InputPacket>& packets) {
    Bytes bytes;
    for (const auto& packet : packets) {
        const Bytes one = encodeInputPacket(packet);
        bytes.insert(bytes.end(), one.begin(), one.end());
    }
    return bytes;
}

// One client connection; its socket is made in the namespace it connects from.
class Client {
  public:
    explicit Client(int fd) : fd_(fd) {
        if (fd_ >= 0) (void)setSocketTimeout(fd_, SO_RCVTIMEO, 5000);
    }
    ~Client() {
        if (fd_ >= 0) close(fd_);
    }
    Client(Client&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Client& operator=(Client&& other) noexcept {
        if (this != &other) {
            if (fd_ >= 0) close(fd_);
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }

    bool isOpen() const { return fd_ >= 0; }
    bool send(const Bytes& bytes) const {
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    bool send(const std::vector<InputPacket>& packets) const { return send(encode(packets)); }
    // What a write that never waits took of the bytes.
    ssize_t sendSome(const Bytes& bytes) const {
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    // The next 24-byte record the server wrote, or none when the connection ended first.
    std::optional<InputPacket> readRecord() const {
        Bytes bytes(24);
        size_t have = 0;
        while (have < bytes.size()) {
            const ssize_t count = recv(fd_, bytes.data() + have, bytes.size() - have, 0);
            if (count <= 0) return std::nullopt;
            have += static_cast<size_t>(count);
        }
        return decodeInputPacket(bytes);
    }
    // How the connection ended: 0 for an orderly close, else the error (ECONNRESET for a reset).
    int endOfStream() const {
        char byte = 0;
        const ssize_t count = recv(fd_, &byte, 1, 0);
        return count == 0 ? 0 : (count < 0 ? errno : -1);
    }

  private:
    int fd_;
};

int connectTo(const char* address) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in target = ipv4SocketAddress(*parseIPv4(address), port);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

class InputServerServiceTest : public testing::Test {
  protected:
    // The server's queue thread opens its sockets in the namespace it was made in.
    void SetUp() override {
        KAVRO_ENTER_LOCAL_NAMESPACE(pair);
        server = std::make_unique<InputServerService>();
    }

    void start(SessionGeneration generation = SessionGeneration(5)) {
        server->start(
            {NetworkNamespacePair::localAddress, NetworkNamespacePair::peerAddress, port, generation},
            [this](const InputServerEvent& event, SessionGeneration of) {
                std::lock_guard lock(mutex);
                events.push_back(event);
                generations.push_back(of);
                changed.notify_all();
            },
            [this](const InputPacket& packet, SessionGeneration) {
                std::lock_guard lock(mutex);
                records.push_back(packet);
                changed.notify_all();
            },
            [this](size_t asked) {
                roomAsked = asked;
                return roomy.load();
            });
    }
    // The expected peer.
    Client connectFromPeer() {
        int fd = -1;
        pair->startInPeer([&] { fd = connectTo(NetworkNamespacePair::localAddress); }).join();
        return Client(fd);
    }
    bool waitFor(Kind kind, size_t n = 1, double seconds = 10) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::duration<double>(seconds), [&] {
            size_t count = 0;
            for (const auto& e : events) count += e.kind == kind;
            return count >= n;
        });
    }
    bool waitForRecords(size_t n) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(10), [&] { return records.size() >= n; });
    }
    std::vector<InputServerEvent> eventList() {
        std::lock_guard lock(mutex);
        return events;
    }
    std::vector<InputPacket> recordList() {
        std::lock_guard lock(mutex);
        return records;
    }

    std::unique_ptr<NetworkNamespacePair> pair;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<InputServerEvent> events;
    std::vector<SessionGeneration> generations;
    std::vector<InputPacket> records;
    // What the record handler's owner says when the server asks whether it has room.
    std::atomic<bool> roomy{true};
    std::atomic<size_t> roomAsked{0};
    // Last, so that it goes first: its loop reports into the members above until it ends.
    std::unique_ptr<InputServerService> server;
};

TEST_F(InputServerServiceTest, HelloIsAcknowledgedAndMovesOfAChunkKeepTheNewest) {
    start();
    ASSERT_TRUE(waitFor(Kind::listening));
    Client client = connectFromPeer();
    ASSERT_TRUE(client.isOpen());
    ASSERT_TRUE(client.send({helloTagged, keyA, move(1, 1), move(2, 2), leftDown, move(3, 3)}));
    EXPECT_EQ(client.readRecord(), (InputPacket{100, 0x41434B31, 0, 77, 1}));
    ASSERT_TRUE(waitForRecords(4));
    EXPECT_THAT(recordList(), ElementsAre(keyA, move(2, 2), leftDown, move(3, 3)));

    // A later hello is acknowledged again; the tag 0 is accepted and a nonce of 0 echoed.
    ASSERT_TRUE(client.send({InputPacket{100, 0, 0, 0, 0}}));
    EXPECT_EQ(client.readRecord(), (InputPacket{100, 0x41434B31, 0, 0, 1}));
    ASSERT_TRUE(waitFor(Kind::hello, 2));

    // The peer closing its end is reported; the server listens on.
    client = Client(-1);
    ASSERT_TRUE(waitFor(Kind::peerClosed));
    Client again = connectFromPeer();
    ASSERT_TRUE(again.send({InputPacket{100, 0, 0, 9, 0}, move(4, 4)}));
    EXPECT_EQ(again.readRecord(), (InputPacket{100, 0x41434B31, 0, 9, 1}));
    ASSERT_TRUE(waitForRecords(5));

    server->stop();
    ASSERT_TRUE(waitFor(Kind::stopped));
    EXPECT_THAT(
        eventList(),
        ElementsAre(InputServerEvent::listening(NetworkNamespacePair::localAddress, port),
                    InputServerEvent::accepted(NetworkNamespacePair::peerAddress), InputServerEvent::hello(),
                    InputServerEvent::hello(), InputServerEvent::peerClosed("peer closed"),
                    InputServerEvent::accepted(NetworkNamespacePair::peerAddress), InputServerEvent::hello(),
                    InputServerEvent::stopped()));
    std::lock_guard lock(mutex);
    for (const auto generation : generations) EXPECT_EQ(generation, SessionGeneration(5));
}

TEST_F(InputServerServiceTest, ABrokenStreamDropsOnlyThatConnection) {
    start();
    ASSERT_TRUE(waitFor(Kind::listening));
    Bytes badMagic = encode({keyA});
    badMagic[0] = 0;
    struct Case {
        const char* name;
        Bytes bytes;
        std::string error;
        std::vector<InputPacket> handedOn;
    };
    const std::vector<Case> cases = {
        {"a record before the hello",
         encode({keyA, helloTagged}),
         "Invalid input stream: Input packet received before HELLO",
         {}},
        {"an unknown hello tag after records: those stay handed on",
         encode({helloTagged, keyA, InputPacket{100, 0x12345678, 0, 1, 0}, move(1, 1)}),
         "Invalid input stream: Unsupported input HELLO protocol tag 0x12345678",
         {keyA}},
        {"a record that does not decode",
         badMagic,
         "Invalid input stream: " + WireCodingError::invalidMagic(0x4D564B52, 0x4D564B00).description(),
         {}},
    };
    size_t errors = 0;
    for (const auto& c : cases) {
        {
            std::lock_guard lock(mutex);
            records.clear();
        }
        Client client = connectFromPeer();
        ASSERT_TRUE(client.send(c.bytes)) << c.name;
        ASSERT_TRUE(waitFor(Kind::error, ++errors)) << c.name;
        EXPECT_EQ(eventList().back(), InputServerEvent::error(c.error)) << c.name;
        EXPECT_EQ(recordList(), c.handedOn) << c.name;
        // Abortive: the client sees a reset, not an orderly end (after any acknowledgement).
        if (c.bytes.size() > 24 && c.bytes[4] == 100) {
            EXPECT_TRUE(client.readRecord()) << c.name;
        }
        EXPECT_EQ(client.endOfStream(), ECONNRESET) << c.name;
    }

    // Afterwards the server still serves.
    Client good = connectFromPeer();
    ASSERT_TRUE(good.send({helloTagged, move(7, 7)}));
    EXPECT_TRUE(good.readRecord());
    ASSERT_TRUE(waitForRecords(1));
    EXPECT_EQ(recordList().back(), move(7, 7));
}

TEST_F(InputServerServiceTest, StrangersAreRefusedAndTheExpectedPeerReplacesItsOwnConnection) {
    start();
    ASSERT_TRUE(waitFor(Kind::listening));
    Client first = connectFromPeer();
    ASSERT_TRUE(first.send({helloTagged}));
    ASSERT_TRUE(first.readRecord());

    // From the local namespace the source address is 10.77.0.1: refused, the client undisturbed.
    Client stranger(connectTo(NetworkNamespacePair::localAddress));
    ASSERT_TRUE(waitFor(Kind::rejectedPeer));
    EXPECT_EQ(eventList().back(), InputServerEvent::rejectedPeer(NetworkNamespacePair::localAddress));
    EXPECT_EQ(stranger.endOfStream(), ECONNRESET);
    ASSERT_TRUE(first.send({move(1, 1)}));
    ASSERT_TRUE(waitForRecords(1));

    // A second connection from the peer replaces the first, which is reset; the new one says hello itself.
    Client second = connectFromPeer();
    ASSERT_TRUE(waitFor(Kind::accepted, 2));
    EXPECT_EQ(first.endOfStream(), ECONNRESET);
    ASSERT_TRUE(second.send({move(2, 2)}));
    ASSERT_TRUE(waitFor(Kind::error));
    EXPECT_EQ(eventList().back(),
              InputServerEvent::error("Invalid input stream: Input packet received before HELLO"));
    EXPECT_THAT(recordList(), ElementsAre(move(1, 1)));
}

TEST_F(InputServerServiceTest, AFullOwnerIsNotReadSoThePeersWritesBackUp) {
    start();
    ASSERT_TRUE(waitFor(Kind::listening));
    Client client = connectFromPeer();
    ASSERT_TRUE(client.send({helloTagged}));
    ASSERT_TRUE(client.readRecord());
    roomy = false;

    // The peer writes keys until its own buffers are full: the server read at most the one chunk
    // it may have been waiting for when the owner filled up.
    const Bytes batch = encode(std::vector<InputPacket>(256, keyA));
    size_t written = 0;
    for (;;) {
        const ssize_t count = client.sendSome(batch);
        if (count <= 0) break;
        written += static_cast<size_t>(count);
    }
    // Far more than one read's worth (the kernel sizes the buffers: about 250 KiB here, never less
    // than 64 KiB), so the records the server took are not all that was sent.
    EXPECT_GT(written, 64u * 1024);
    EXPECT_EQ(roomAsked.load(), InputServerService::maximumRecordsPerRead);
    EXPECT_LE(recordList().size(), InputServerService::maximumRecordsPerRead);

    // Room again: everything arrives, in order and whole.
    roomy = true;
    const size_t partial = written % 24;
    if (partial != 0) {
        ASSERT_TRUE(client.send(Bytes(batch.begin() + static_cast<long>(partial), batch.begin() + 24)));
    }
    const size_t total = (written + 23) / 24;
    ASSERT_TRUE(waitForRecords(total));
    const auto all = recordList();
    EXPECT_EQ(all.size(), total);
    EXPECT_EQ(std::count(all.begin(), all.end(), keyA), static_cast<long>(total));
}

TEST_F(InputServerServiceTest, APortInUseIsRetriedAndReportedOnce) {
    // Another listener holds the port.
    const int blocker = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = ipv4SocketAddress(*parseIPv4(NetworkNamespacePair::localAddress), port);
    ASSERT_EQ(bind(blocker, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(blocker, 1), 0);
    start();
    ASSERT_TRUE(waitFor(Kind::retrying));
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));  // two more tries
    close(blocker);
    ASSERT_TRUE(waitFor(Kind::listening));
    const auto list = eventList();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_THAT(list[0].text,
                testing::MatchesRegex("bind 10\\.77\\.0\\.1:5000 failed pid=[0-9]+ role=[a-z-]+ "
                                      "errno=98 Address already in use"));
    EXPECT_EQ(list[1].kind, Kind::listening);

    // After a stop the port is free at once, and a start listens again.
    server->stop();
    ASSERT_TRUE(waitFor(Kind::stopped));
    start(SessionGeneration(6));
    ASSERT_TRUE(waitFor(Kind::listening, 2));
    // A stop while still retrying ends without an event.
    const int second = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    server->stop();
    ASSERT_TRUE(waitFor(Kind::stopped, 2));
    ASSERT_EQ(bind(second, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(second, 1), 0);
    start(SessionGeneration(7));
    ASSERT_TRUE(waitFor(Kind::retrying, 2));
    server->stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    close(second);
    EXPECT_EQ(eventList().back().kind, Kind::retrying);
}

}  // namespace
}  // namespace kavro::test
