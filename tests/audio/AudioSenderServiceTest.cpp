// The sender on virtual time: its queue is a manual executor and its sockets
// are fakes that keep every datagram.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cerrno>

#include "audio/AudioSenderService.h"
#include "runtime/Logger.h"
#include "support/LogCapture.h"
#include "support/ManualExecutor.h"
#include "support/fakes/FakeSocketCalls.h"
#include "wire/AudioPacketHeader.h"

namespace kavro::test {
namespace {

using Event = AudioSenderEvent;

struct Datagram {
    AudioPacketHeader header;
    Bytes payload;
};

Bytes counting(size_t count, uint32_t start = 0) {
    Bytes bytes(count);
    for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>((start + i) * 7);
    return bytes;
}

class AudioSenderServiceTest : public testing::Test {
  protected:
    void start(uint64_t generation, std::string local = "10.77.0.2", std::string peer = "10.77.0.1") {
        sender->start(
            AudioSenderConfiguration{local, peer, 7001, SessionGeneration(generation)},
            [this](const Event& event, SessionGeneration g) { events.emplace_back(event, g.rawValue); });
        queue->runPending();
    }
    void send(size_t bytes, uint64_t generation = 1, KavroAudioFormat format = {48000, 2, 16, 1}) {
        sender->enqueue(CapturedAudioChunk{counting(bytes, offset), format, SessionGeneration(generation)});
        offset += static_cast<uint32_t>(bytes);
        queue->runPending();
    }
    std::vector<Datagram> datagrams() {
        std::vector<Datagram> out;
        for (const auto& sent : sockets->sent()) {
            Bytes bytes(sent.payload.begin(), sent.payload.end());
            auto header = AudioPacketHeader::decode(bytes);
            out.push_back({header, Bytes(bytes.begin() + 32, bytes.end())});
        }
        return out;
    }
    std::vector<uint32_t> pcmSequences() {
        std::vector<uint32_t> out;
        for (const auto& d : datagrams()) {
            if (d.header.rawType == 2) out.push_back(d.header.sequence);
        }
        return out;
    }
    size_t formatPackets() {
        size_t count = 0;
        for (const auto& d : datagrams()) count += d.header.rawType == 1;
        return count;
    }

    LogCapture log{true};
    std::shared_ptr<ManualExecutor> queue = std::make_shared<ManualExecutor>();
    std::shared_ptr<FakeSocketCalls> sockets = std::make_shared<FakeSocketCalls>();
    std::shared_ptr<AudioSenderService> sender = AudioSenderService::create({queue, sockets});
    std::vector<std::pair<Event, uint64_t>> events;
    uint32_t offset = 0;
};

TEST_F(AudioSenderServiceTest, PacketsBacklogAndSizes) {
    struct Case {
        std::string name;
        KavroAudioFormat format;
        std::vector<size_t> chunks;
        std::vector<size_t> packetSizes;
        size_t firstByteSent;  // index into the whole stream of the first PCM byte sent
    };
    const std::vector<Case> cases = {
        {"10 ms packets, the rest waits for the next chunk",
         {48000, 2, 16, 1},
         {4800, 1920},
         {1920, 1920, 1920},
         0},
        {"44.1 kHz mono", {44100, 1, 16, 1}, {1000}, {882}, 0},
        {"a one-second chunk keeps its newest 200 ms",
         {48000, 2, 16, 1},
         {192000},
         std::vector<size_t>(20, 1920),
         153600},
        {"less than a frame over the limit stays",
         {48000, 2, 16, 1},
         {1000, 37402},
         std::vector<size_t>(20, 1920),
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sockets->clearSent();
        offset = 0;
        start(1);
        for (size_t bytes : c.chunks) send(bytes, 1, c.format);
        std::vector<size_t> sizes;
        Bytes stream;
        for (const auto& d : datagrams()) {
            if (d.header.rawType != 2) continue;
            sizes.push_back(d.payload.size());
            stream.insert(stream.end(), d.payload.begin(), d.payload.end());
            EXPECT_EQ(d.header.samplesPerSecond, c.format.sampleRate);
            EXPECT_EQ(d.header.channels, c.format.channels);
            EXPECT_EQ(d.header.blockAlign, c.format.channels * 2);
            EXPECT_EQ(d.header.averageBytesPerSecond, c.format.channels * 2 * c.format.sampleRate);
            EXPECT_EQ(d.header.payloadBytes, d.payload.size());
        }
        EXPECT_EQ(sizes, c.packetSizes);
        // The bytes go out in order, from the first one kept.
        EXPECT_EQ(stream, counting(stream.size(), static_cast<uint32_t>(c.firstByteSent)));
        std::vector<uint32_t> expected(c.packetSizes.size());
        for (size_t i = 0; i < expected.size(); ++i) expected[i] = static_cast<uint32_t>(i + 1);
        EXPECT_EQ(pcmSequences(), expected);
    }
    EXPECT_EQ(AudioSenderService::packetBytes({44100, 1, 16, 1}), 882);
    EXPECT_EQ(AudioSenderService::backlogLimitBytes({44100, 1, 16, 1}), 17640);
    EXPECT_EQ(AudioSenderService::backlogLimitBytes({48000, 2, 16, 1}), 38400);
}

TEST_F(AudioSenderServiceTest, FormatPacketAtStartThenEverySecondOnTheRunsFormat) {
    start(1);
    ASSERT_EQ(formatPackets(), 1u);
    const Datagram first = datagrams()[0];
    EXPECT_EQ(first.header, (AudioPacketHeader{1, 0, 18, 48000, 2, 16, 1, 4, 192000}));
    EXPECT_EQ(first.payload, encoded(KavroAudioFormat{48000, 2, 16, 1}));
    EXPECT_EQ(sockets->sent()[0].target, "10.77.0.1");
    EXPECT_EQ(sockets->sent()[0].port, 7001);

    queue->advance(0.5);
    EXPECT_EQ(formatPackets(), 1u);
    queue->advance(0.5);
    EXPECT_EQ(formatPackets(), 2u);
    // A chunk in another format changes what the next announcements say; PCM keeps its own count.
    send(882, 1, {44100, 1, 16, 1});
    queue->advance(2.0);
    EXPECT_EQ(formatPackets(), 4u);
    const Datagram last = datagrams().back();
    EXPECT_EQ(last.header, (AudioPacketHeader{1, 0, 18, 44100, 1, 16, 1, 2, 88200}));
    EXPECT_EQ(pcmSequences(), (std::vector<uint32_t>{1}));

    // After stop no announcement follows.
    sender->stop();
    queue->advance(5.0);
    EXPECT_EQ(formatPackets(), 4u);
}

TEST_F(AudioSenderServiceTest, EventsSequencesAndSocketAcrossRuns) {
    start(1);
    const auto fd = sockets->socketBoundTo(SOCK_DGRAM, FakeSocketCalls::ephemeralPort);
    ASSERT_TRUE(fd);
    auto socket = *sockets->socket(*fd);
    EXPECT_EQ(socket.boundAddress, "10.77.0.2");
    EXPECT_EQ((socket.options[{SOL_SOCKET, SO_SNDBUF}]), 1048576);
    EXPECT_FALSE(socket.options.count({SOL_SOCKET, SO_REUSEADDR}));

    send(1920 * 3);
    EXPECT_EQ(events, (std::vector<std::pair<Event, uint64_t>>{{Event::started(), 1},
                                                               {Event::firstPacketSent(), 1}}));

    // A new start ends the old run first: stopped for it, then the new run, counting from 1 again.
    events.clear();
    sockets->clearSent();
    start(2);
    EXPECT_FALSE(sockets->socket(*fd));  // closed
    send(1920, 1);                       // a chunk of the old generation is dropped
    send(1920, 2);
    EXPECT_EQ(events, (std::vector<std::pair<Event, uint64_t>>{
                          {Event::stopped(), 1}, {Event::started(), 2}, {Event::firstPacketSent(), 2}}));
    EXPECT_EQ(pcmSequences(), (std::vector<uint32_t>{1}));

    events.clear();
    sender->stop();
    sender->stop();
    queue->runPending();
    EXPECT_EQ(events, (std::vector<std::pair<Event, uint64_t>>{{Event::stopped(), 2}}));
    EXPECT_TRUE(sockets->openSockets().empty());
}

TEST_F(AudioSenderServiceTest, SetUpFailuresLeaveNoSocketAndSendNothing) {
    struct Case {
        std::string name;
        std::string local;
        std::string peer;
        std::function<int(const FakeSocketCalls::Call&)> failure;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"socket", "10.77.0.2", "10.77.0.1",
         [](const auto& call) { return call.name == "socket" ? EMFILE : 0; },
         "UDP audio socket failed errno=" + std::to_string(EMFILE)},
        {"local address", "10.77.0", "10.77.0.1", nullptr, "Invalid local audio IP 10.77.0"},
        {"bind", "10.77.0.2", "10.77.0.1",
         [](const auto& call) { return call.name == "bind" ? EADDRNOTAVAIL : 0; },
         "UDP audio bind failed errno=" + std::to_string(EADDRNOTAVAIL)},
        {"peer address", "10.77.0.2", "10.77.0", nullptr, "Invalid peer audio IP 10.77.0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sockets = std::make_shared<FakeSocketCalls>();
        sender = AudioSenderService::create({queue, sockets});
        sockets->setFailure(c.failure);
        events.clear();
        start(3, c.local, c.peer);
        EXPECT_EQ(events, (std::vector<std::pair<Event, uint64_t>>{{Event::error(c.error), 3}}));
        EXPECT_TRUE(sockets->openSockets().empty());
        // Chunks are still taken in, but nothing goes out, silently.
        send(1920 * 2, 3);
        queue->advance(2.0);
        EXPECT_TRUE(sockets->sent().empty());
        EXPECT_TRUE(log.messages("AUDIO][SEND", "WARN").empty());
        // The run that failed still ends with stopped.
        events.clear();
        sender->stop();
        queue->runPending();
        EXPECT_EQ(events, (std::vector<std::pair<Event, uint64_t>>{{Event::stopped(), 3}}));
    }
}

TEST_F(AudioSenderServiceTest, ChunksOutsideTheStreamAreDropped) {
    start(1);
    const std::vector<std::pair<std::string, KavroAudioFormat>> formats = {
        {"24-bit", {48000, 2, 24, 1}},
        {"three channels", {48000, 3, 16, 1}},
        {"format tag 3", {48000, 2, 16, 3}},
        {"no rate", {0, 2, 16, 1}},
        {"rate above 192 kHz", {384000, 2, 16, 1}},
        {"rate below 8 kHz", {4000, 2, 16, 1}},
    };
    for (const auto& [name, format] : formats) {
        SCOPED_TRACE(name);
        send(1920 * 4, 1, format);
    }
    send(1920, 9);  // another generation
    EXPECT_TRUE(pcmSequences().empty());
    EXPECT_EQ(events.size(), 1u);  // started only
}

TEST_F(AudioSenderServiceTest, FailedSendsAreLoggedRateLimitedAndTheStreamGoesOn) {
    ManualClock logClock;
    logging::setClock(&logClock);
    start(4);
    sockets->setFailure([](const auto& call) { return call.name == "sendto" ? ENOBUFS : 0; });
    send(1920 * 3, 4);
    logClock.advance(16);
    send(1920, 4);
    sockets->setFailure(nullptr);
    send(1920, 4);
    // Sequences 1-4 were lost; the stream goes on with 5, and the first success is the first packet.
    EXPECT_EQ(pcmSequences(), (std::vector<uint32_t>{5}));
    const std::string line =
        "sendto failed generation=4 errno=" + std::to_string(ENOBUFS) + " sent=-1 expected=1952";
    EXPECT_THAT(log.messages("AUDIO][SEND", "WARN"), testing::ElementsAre(line, line + " suppressed=2"));
    EXPECT_EQ(events.back(), std::make_pair(Event::firstPacketSent(), uint64_t{4}));

    // The statistics line comes with the first datagram 30 s after the start and counts whole
    // datagrams sent, headers and announcements included: 50 + 1952 + 30 x 50 bytes in 30 s.
    queue->advance(30.0);
    const auto stats = log.messages("AUDIO][SEND", "INFO");
    ASSERT_FALSE(stats.empty());
    EXPECT_EQ(stats.back(), "stat generation=4 seq=6 kbps=0.9 pending=0");
    logging::setClock(nullptr);
}

}  // namespace
}  // namespace kavro::test
