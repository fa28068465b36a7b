// The TCP input client against a record server in the peer namespace.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/Clock.h"
#include "input/InputClientService.h"
#include "support/net/InputRecordServer.h"
#include "support/net/NetworkNamespace.h"
#include "wire/InputPacketStreamFramer.h"

namespace kavro::test {
namespace {

using Kind = InputClientEvent::Kind;
using testing::ElementsAre;

InputPacket key(int32_t scanCode, bool down) {
    return {4, scanCode, 0, 0x41, down ? 1 : 0};
}

class InputClientServiceTest : public testing::Test {
  protected:
    void SetUp() override { KAVRO_ENTER_LOCAL_NAMESPACE(pair); }

    InputClient::EventHandler handler() {
        return [this](const InputClientEvent& event, SessionGeneration generation) {
            std::lock_guard lock(mutex);
            events.push_back({event, generation, systemClock().uptime()});
            changed.notify_all();
        };
    }
    // Waits for the n-th event of this kind (1-based); false on time-out.
    bool waitFor(Kind kind, size_t n = 1, double seconds = 10) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::duration<double>(seconds), [&] {
            size_t count = 0;
            for (const auto& e : events) count += e.event.kind == kind;
            return count >= n;
        });
    }
    size_t count(Kind kind) {
        std::lock_guard lock(mutex);
        return static_cast<size_t>(std::count_if(events.begin(), events.end(),
                                                 [kind](const Recorded& e) { return e.event.kind == kind; }));
    }
    std::vector<InputClientEvent> eventList() {
        std::lock_guard lock(mutex);
        std::vector<InputClientEvent> list;
        for (const auto& e : events) list.push_back(e.event);
        return list;
    }

    struct Recorded {
        InputClientEvent event;
        SessionGeneration generation;
        double uptime;
    };
    std::unique_ptr<NetworkNamespacePair> pair;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Recorded> events;
};

TEST_F(InputClientServiceTest, HelloFirstThenEveryRecordInOrderAndAtMost64FinalRecords) {
    InputRecordServer server(*pair, NetworkNamespacePair::peerAddress, 5000);
    ASSERT_TRUE(server.waitListening());
    InputClientService client;
    EXPECT_FALSE(client.enqueue({key(1, true)}, false));  // no run yet
    client.start(
        {NetworkNamespacePair::localAddress, NetworkNamespacePair::peerAddress, 5000, SessionGeneration(3)},
        handler());
    ASSERT_TRUE(waitFor(Kind::connected));
    EXPECT_TRUE(client.isConnected());
    ASSERT_TRUE(server.waitForRecords(1));
    // The hello: "ROVU", type 100, four zero fields.
    const Bytes hello = {0x52, 0x4B, 0x56, 0x4D, 0x64, 0, 0, 0, 0, 0, 0, 0,
                         0,    0,    0,    0,    0,    0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(server.connectionBytes().at(0), hello);

    for (int i = 0; i < 20; ++i) ASSERT_TRUE(client.enqueue({key(i, true), key(i, false)}, false));
    ASSERT_TRUE(server.waitForRecords(41));
    auto records = server.records();
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(records[1 + 2 * i], key(i, true));
        EXPECT_EQ(records[2 + 2 * i], key(i, false));
    }

    std::vector<InputPacket> finals;
    for (int i = 0; i < 100; ++i) finals.push_back(key(1000 + i, false));
    client.stop(finals);
    EXPECT_FALSE(client.isConnected());
    EXPECT_FALSE(client.enqueue({key(1, true)}, false));
    ASSERT_TRUE(waitFor(Kind::stopped));
    ASSERT_TRUE(server.waitForRecords(41 + 64));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    records = server.records();
    ASSERT_EQ(records.size(), 41u + 64u);
    EXPECT_EQ(records.back(), key(1063, false));
    EXPECT_EQ(server.connectionCount(), 1u);
    EXPECT_THAT(eventList(), ElementsAre(InputClientEvent::connecting(1), InputClientEvent::connected(),
                                         InputClientEvent::stopped()));
    std::lock_guard lock(mutex);
    for (const auto& e : events) EXPECT_EQ(e.generation, SessionGeneration(3));
}

TEST_F(InputClientServiceTest, RefusedConnectionsAreRetriedEvery750Milliseconds) {
    InputClientService client;
    client.start(
        {NetworkNamespacePair::localAddress, NetworkNamespacePair::peerAddress, 5999, SessionGeneration(1)},
        handler());
    ASSERT_TRUE(waitFor(Kind::connecting, 3));
    client.stop();
    ASSERT_TRUE(waitFor(Kind::stopped, 1, 2));
    std::lock_guard lock(mutex);
    std::vector<double> attempts;
    for (const auto& e : events) {
        if (e.event.kind == Kind::connecting) attempts.push_back(e.uptime);
        if (e.event.kind == Kind::disconnected) {
            EXPECT_EQ(e.event.text, "connect failed");
        }
    }
    ASSERT_GE(attempts.size(), 3u);
    EXPECT_EQ(events[0].event, InputClientEvent::connecting(1));
    EXPECT_EQ(events[1].event, InputClientEvent::disconnected("connect failed"));
    EXPECT_EQ(events[2].event, InputClientEvent::connecting(2));
    for (size_t i = 1; i < attempts.size(); ++i) {
        EXPECT_GE(attempts[i] - attempts[i - 1], 0.7);
        EXPECT_LT(attempts[i] - attempts[i - 1], 3.0);
    }
}

TEST_F(InputClientServiceTest, APeerThatGoesAwayIsAFailedWriteAndTheClientReconnects) {
    InputRecordServer server(*pair, NetworkNamespacePair::peerAddress, 5000);
    ASSERT_TRUE(server.waitListening());
    InputClientService client;
    client.start(
        {NetworkNamespacePair::localAddress, NetworkNamespacePair::peerAddress, 5000, SessionGeneration(2)},
        handler());
    ASSERT_TRUE(waitFor(Kind::connected));
    ASSERT_TRUE(server.waitForRecords(1));
    // On a loaded machine an attempt may have failed before this connection (the connect
    // time-out is 350 ms), and its socket may still have been accepted: count from here.
    const size_t disconnectedBefore = count(Kind::disconnected);
    const size_t connectionsBefore = server.connectionCount();
    server.dropConnections();
    // Writes go on until one fails: the first may still land in the socket buffer.
    for (int i = 0; i < 200 && !waitFor(Kind::disconnected, disconnectedBefore + 1, 0.05); ++i)
        client.enqueue({key(i, true)}, false);
    ASSERT_TRUE(waitFor(Kind::disconnected, disconnectedBefore + 1));
    {
        std::lock_guard lock(mutex);
        size_t seen = 0;
        const auto it = std::find_if(events.begin(), events.end(), [&](const Recorded& e) {
            return e.event.kind == Kind::disconnected && ++seen == disconnectedBefore + 1;
        });
        EXPECT_EQ(it->event.text.rfind("send failed errno=", 0), 0u) << it->event.text;
    }
    ASSERT_TRUE(waitFor(Kind::connected, 2));
    ASSERT_TRUE(server.waitForConnections(connectionsBefore + 1));
    EXPECT_TRUE(waitFor(Kind::connecting, 2));
    client.enqueue({key(77, true)}, false);
    std::vector<InputPacket> second;
    for (int i = 0; i < 500 && (second.empty() || second.back() != key(77, true)); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const Bytes bytes = server.connectionBytes().back();
        second.clear();
        for (size_t at = 0; at + inputPacketLength <= bytes.size(); at += inputPacketLength)
            second.push_back(decodeInputPacket(ByteView(bytes.data() + at, inputPacketLength)));
    }
    // A new hello first, 77 last. Only the record being written when the peer went is lost: keys
    // queued behind it (the loop above may add one before it sees the failure) follow the hello.
    ASSERT_GE(second.size(), 2u);
    EXPECT_EQ(second.front(), InputPacket{static_cast<uint32_t>(InputPacketType::hello)});
    EXPECT_EQ(second.back(), key(77, true));
    for (size_t i = 1; i + 1 < second.size(); ++i) {
        EXPECT_EQ(second[i].rawType, 4u);
        EXPECT_LT(second[i].x, 200);
        if (i > 1) {
            EXPECT_GT(second[i].x, second[i - 1].x);
        }
    }
    client.stop();
}

TEST_F(InputClientServiceTest, AStopWhileIdleEndsTheLoopPromptlyAndWritesNothingMore) {
    InputRecordServer server(*pair, NetworkNamespacePair::peerAddress, 5000);
    ASSERT_TRUE(server.waitListening());
    InputClientService client;
    client.start(
        {NetworkNamespacePair::localAddress, NetworkNamespacePair::peerAddress, 5000, SessionGeneration(5)},
        handler());
    ASSERT_TRUE(waitFor(Kind::connected));
    ASSERT_TRUE(server.waitForRecords(1));
    const double before = systemClock().uptime();
    client.stop();
    ASSERT_TRUE(waitFor(Kind::stopped, 1, 2));
    EXPECT_LT(systemClock().uptime() - before, 1.0);
    EXPECT_FALSE(client.replaceQueue({key(1, true)}));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(server.records().size(), 1u);
}

}  // namespace
}  // namespace kavro::test
