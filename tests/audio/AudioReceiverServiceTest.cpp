// The receiver on virtual time: fake sockets deliver the datagrams, its queue
// is a manual executor, the logger's rate limiter runs on a manual clock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cerrno>

#include "audio/AudioReceiverService.h"
#include "runtime/Logger.h"
#include "support/LogCapture.h"
#include "support/ManualExecutor.h"
#include "support/fakes/FakeSocketCalls.h"

namespace kavro::test {
namespace {

using Event = AudioReceiverEvent;
constexpr const char* local = "10.77.0.1";
constexpr const char* peer = "10.77.0.2";

std::string datagram(uint16_t type, uint32_t sequence, size_t payload, size_t extra = 0,
                     uint32_t declaredPayload = UINT32_MAX) {
    AudioPacketHeader header{
        type,  sequence, declaredPayload == UINT32_MAX ? static_cast<uint32_t>(payload) : declaredPayload,
        48000, 2,        16,
        1,     4,        192000};
    Bytes bytes = header.encode();
    for (size_t i = 0; i < payload + extra; ++i) bytes.push_back(static_cast<uint8_t>(i));
    return std::string(bytes.begin(), bytes.end());
}

class AudioReceiverServiceTest : public testing::Test {
  protected:
    void SetUp() override { logging::setClock(&logClock); }
    void TearDown() override { logging::setClock(nullptr); }

    void start(uint64_t generation) {
        receiver->start(
            AudioReceiverConfiguration{local, peer, 7001, SessionGeneration(generation)},
            [this](ReceivedAudioPacket packet) { packets.push_back(std::move(packet)); },
            [this](const Event& event, SessionGeneration g) { events.emplace_back(event, g.rawValue); });
        queue->runPending();
    }
    void deliver(const std::string& payload, const std::string& source = peer, uint16_t sourcePort = 40000) {
        sockets->deliverDatagram(7001, payload, source, 7, sourcePort);
        queue->runPending();
    }
    void deliverPCM(std::initializer_list<uint32_t> sequences) {
        for (uint32_t sequence : sequences) deliver(datagram(2, sequence, 1920));
    }
    std::vector<Event> eventKinds() const {
        std::vector<Event> out;
        for (const auto& entry : events) out.push_back(entry.first);
        return out;
    }

    ManualClock logClock;
    LogCapture log{true};
    std::shared_ptr<ManualExecutor> queue = std::make_shared<ManualExecutor>();
    std::shared_ptr<FakeSocketCalls> sockets = std::make_shared<FakeSocketCalls>();
    std::shared_ptr<AudioReceiverService> receiver = AudioReceiverService::create({queue, sockets});
    std::vector<std::pair<Event, uint64_t>> events;
    std::vector<ReceivedAudioPacket> packets;
};

TEST_F(AudioReceiverServiceTest, LossCountingFromSequences) {
    struct Case {
        std::string name;
        std::vector<uint32_t> sequences;
        std::string lost;
        std::string lastSequence;
    };
    const std::vector<Case> cases = {
        {"gap of two", {1, 2, 5}, "2", "5"},
        {"a repeated packet counts one", {1, 2, 2}, "1", "2"},
        {"an older packet counts one", {7, 8, 3}, "1", "3"},
        {"wrapping expectation", {4294967295u, 0, 1}, "0", "1"},
        {"the first packet of a run never counts, whatever its number", {900}, "0", "900"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        start(1);
        for (uint32_t sequence : c.sequences) deliver(datagram(2, sequence, 1920));
        // The statistics line comes with the first datagram past the interval (5 s in diagnostic mode).
        queue->advance(5.0);
        deliver(datagram(1, 0, 18));
        EXPECT_THAT(log.messages("AUDIO][RECV", "INFO"),
                    testing::Contains("stat generation=1 interval_s=5 kbps=" +
                                      std::string(c.sequences.size() == 1 ? "3.1" : "9.2") +
                                      " lost=" + c.lost + " last_seq=" + c.lastSequence));
    }
}

TEST_F(AudioReceiverServiceTest, EventsPacketsAndTheSocket) {
    start(3);
    const auto fd = sockets->socketBoundTo(SOCK_DGRAM, 7001);
    ASSERT_TRUE(fd);
    auto socket = *sockets->socket(*fd);
    EXPECT_EQ(socket.boundAddress, local);
    EXPECT_EQ((socket.options[{SOL_SOCKET, SO_RCVBUF}]), 1048576);
    // Nobody else may bind the port to take or inject the sound.
    EXPECT_FALSE(socket.options.count({SOL_SOCKET, SO_REUSEADDR}));
    EXPECT_FALSE(socket.options.count({SOL_SOCKET, SO_REUSEPORT}));
    EXPECT_THAT(log.messages("AUDIO][RECV", "INFO"),
                testing::Contains("listening generation=3 local=10.77.0.1:7001 peer=10.77.0.2"));

    deliver(datagram(1, 0, 18));
    deliverPCM({1});
    deliverPCM({2});
    deliver(datagram(9, 0, 4));                  // unknown type: handed on, no event
    deliver(datagram(2, 3, 1920), peer, 50123);  // another source port of the peer is fine
    EXPECT_EQ(eventKinds(),
              (std::vector<Event>{Event::listening(), Event::formatAnnounced({48000, 2, 16, 4, 192000}),
                                  Event::firstPCM()}));
    ASSERT_EQ(packets.size(), 5u);
    EXPECT_EQ(packets[1].header.sequence, 1u);
    EXPECT_EQ(packets[1].payload.size(), 1920u);
    EXPECT_EQ(packets[1].sourceIPAddress, peer);
    EXPECT_EQ(packets[1].generation, SessionGeneration(3));
    EXPECT_EQ(packets[3].header.rawType, 9);

    events.clear();
    receiver->stop();
    deliverPCM({4});  // after stop nothing more is read
    queue->runPending();
    EXPECT_EQ(eventKinds(), (std::vector<Event>{Event::stopped()}));
    EXPECT_FALSE(sockets->socket(*fd));
    EXPECT_EQ(packets.size(), 5u);
}

TEST_F(AudioReceiverServiceTest, WrongSendersAndBrokenDatagrams) {
    start(2);
    events.clear();
    deliver(datagram(2, 1, 1920), "10.77.0.9");
    deliver(datagram(2, 2, 1920), "10.77.0.9");
    EXPECT_EQ(events, (std::vector<std::pair<Event, uint64_t>>{{Event::rejectedPeer("10.77.0.9"), 2},
                                                               {Event::rejectedPeer("10.77.0.9"), 2}}));
    EXPECT_TRUE(packets.empty());

    // Declared payload longer than what came: 40 bytes with 10 declared needs 42.
    deliver(datagram(2, 1, 8, 0, 10));
    // A payload shorter than the datagram: the rest is ignored.
    deliver(datagram(2, 1, 10, 18));
    std::string badMagic = datagram(2, 2, 4);
    badMagic[0] = 'X';
    deliver(badMagic);
    deliver(badMagic);
    deliver(badMagic);
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].payload.size(), 10u);
    // One warning per interval however many come; the next one says how many were left out.
    auto warnings = log.messages("AUDIO][RECV", "WARN");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_THAT(warnings[0], testing::StartsWith("invalid datagram bytes=40 peer=10.77.0.2 error="));
    logClock.advance(6);
    deliver(badMagic);
    warnings = log.messages("AUDIO][RECV", "WARN");
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_THAT(warnings[1], testing::EndsWith(" suppressed=3"));
}

TEST_F(AudioReceiverServiceTest, SetUpFailuresAndANewStartEndingTheOldRun) {
    struct Case {
        std::string name;
        std::function<int(const FakeSocketCalls::Call&)> failure;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"socket", [](const auto& call) { return call.name == "socket" ? ENFILE : 0; },
         "UDP audio socket failed errno=" + std::to_string(ENFILE)},
        {"bind", [](const auto& call) { return call.name == "bind" ? EADDRINUSE : 0; },
         "UDP audio bind failed 10.77.0.1:7001 errno=" + std::to_string(EADDRINUSE)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sockets->setFailure(c.failure);
        events.clear();
        start(4);
        EXPECT_EQ(events, (std::vector<std::pair<Event, uint64_t>>{{Event::error(c.error), 4}}));
        EXPECT_TRUE(sockets->openSockets().empty());
        // A run that never listened reports no stop.
        events.clear();
        receiver->stop();
        queue->runPending();
        EXPECT_TRUE(events.empty());
    }
    sockets->setFailure(nullptr);
    start(5);
    start(6);
    deliverPCM({1});
    EXPECT_EQ(events, (std::vector<std::pair<Event, uint64_t>>{{Event::listening(), 5},
                                                               {Event::stopped(), 5},
                                                               {Event::listening(), 6},
                                                               {Event::firstPCM(), 6}}));
}

}  // namespace
}  // namespace kavro::test
