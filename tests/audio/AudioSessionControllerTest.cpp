// The audio session controller over its real services, all on virtual time:
// fake sockets, a fake capture stream and a fake sound output; the services'
// queues and the main thread are manual executors run by settle().
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include "audio/AudioSessionController.h"
#include "support/LogCapture.h"
#include "support/ManualExecutor.h"
#include "support/fakes/FakeAudioOutput.h"
#include "support/fakes/FakeSocketCalls.h"
#include "support/fakes/FakeSystemAudioCapture.h"

namespace kavro::test {
namespace {

constexpr const char* local = "10.77.0.1";
constexpr const char* peer = "10.77.0.2";

std::string datagram(uint16_t type, uint32_t sequence, uint32_t rate, uint16_t channels, uint16_t bits,
                     uint16_t block, size_t payload) {
    AudioPacketHeader header{type,  sequence,    static_cast<uint32_t>(payload), rate, channels, bits, 1,
                             block, rate * block};
    Bytes bytes = header.encode();
    bytes.resize(bytes.size() + payload, 0x11);
    return std::string(bytes.begin(), bytes.end());
}

class AudioSessionControllerTest : public testing::Test {
  protected:
    void SetUp() override {
        AudioSessionController::Services services;
        services.receiver = AudioReceiverService::create({queue, sockets});
        services.playback = AudioPlaybackEngine::create({output, queue});
        services.capture = ScreenAudioCaptureService::create({capture, queue, queue});
        services.sender = AudioSenderService::create({queue, sockets});
        controller = AudioSessionController::create(store, services);
        store->set(&RuntimeSnapshot::generation, SessionGeneration(7));
    }
    // Whatever a test left running ends, and the queues let go of their work.
    void TearDown() override {
        controller->stop(false);
        settle();
    }
    void settle() {
        for (int i = 0; i < 5; ++i) {
            queue->runPending();
            main->runPending();
        }
    }
    std::pair<AudioState, ChannelState> state() const {
        return {store->snapshot().audio, store->snapshot().network.audio};
    }
    void deliver(const std::string& payload, const std::string& source = peer) {
        sockets->deliverDatagram(7001, payload, source, 7);
        settle();
    }
    void announce(uint32_t rate, uint16_t channels = 2, uint16_t bits = 16, uint16_t block = 4) {
        deliver(datagram(1, 0, rate, channels, bits, block, 18));
    }
    void pcm(uint32_t sequence, size_t bytes = 1920, uint32_t rate = 48000) {
        deliver(datagram(2, sequence, rate, 2, 16, 4, bytes));
    }
    void startController(uint64_t generation = 7) {
        controller->startController(peer, local, 7001, SessionGeneration(generation));
        settle();
    }

    ScopedManualMainExecutor main;
    LogCapture log{true};
    std::shared_ptr<RuntimeStore> store = std::make_shared<RuntimeStore>();
    std::shared_ptr<ManualExecutor> queue = std::make_shared<ManualExecutor>();
    std::shared_ptr<FakeSocketCalls> sockets = std::make_shared<FakeSocketCalls>();
    std::shared_ptr<FakeAudioOutput> output = std::make_shared<FakeAudioOutput>();
    std::shared_ptr<FakeSystemAudioCapture> capture = std::make_shared<FakeSystemAudioCapture>();
    std::shared_ptr<AudioSessionController> controller;
};

TEST_F(AudioSessionControllerTest, ControllerAcceptsFormatsAndPlaysThePeersSound) {
    startController();
    EXPECT_EQ(state(), std::make_pair(AudioState::receiving, ChannelState::connecting));
    EXPECT_THAT(log.messages("AUDIO", "INFO"),
                testing::Contains("controller audio start generation=7 local=10.77.0.1:7001 peer=10.77.0.2"));
    EXPECT_TRUE(output->calls.empty());  // playback waits for the first announcement

    struct Step {
        std::string name;
        std::function<void()> action;
        std::pair<AudioState, ChannelState> state;
        size_t outputsMade;
        size_t formatLines;
    };
    const std::vector<Step> steps = {
        {"48 kHz stereo configures playback",
         [&] { announce(48000); },
         {AudioState::receiving, ChannelState::connected},
         1,
         1},
        {"the same announcement every second changes nothing",
         [&] { announce(48000); },
         {AudioState::receiving, ChannelState::connected},
         1,
         1},
        {"32-bit is refused, playback stays",
         [&] { announce(48000, 2, 32, 8); },
         {AudioState::error, ChannelState::error},
         1,
         1},
        {"a rate below 8 kHz is refused",
         [&] { announce(4000); },
         {AudioState::error, ChannelState::error},
         1,
         1},
        {"a rate above 192 kHz is refused",
         [&] { announce(768000); },
         {AudioState::error, ChannelState::error},
         1,
         1},
        {"a block that does not fit the channels is refused",
         [&] { announce(48000, 2, 16, 2); },
         {AudioState::error, ChannelState::error},
         1,
         1},
        {"44.1 kHz reconfigures",
         [&] { announce(44100); },
         {AudioState::receiving, ChannelState::connected},
         2,
         2},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        step.action();
        EXPECT_EQ(state(), step.state);
        EXPECT_EQ(output->queuesMade, step.outputsMade);
        EXPECT_EQ(log.count("format changed generation=7"), step.formatLines);
    }
    EXPECT_THAT(log.messages("AUDIO][RECV", "ERROR"),
                testing::ElementsAre("unsupported Windows audio format rate=48000 ch=2 bits=32 block=8",
                                     "unsupported Windows audio format rate=4000 ch=2 bits=16 block=4",
                                     "unsupported Windows audio format rate=768000 ch=2 bits=16 block=4",
                                     "unsupported Windows audio format rate=48000 ch=2 bits=16 block=2"));
    EXPECT_EQ(output->descriptions.back().sampleRate, 44100);

    // PCM goes to playback with the announced format; a payload that is no whole frame does not.
    for (uint32_t sequence = 1; sequence <= 5; ++sequence) pcm(sequence, 1764);
    pcm(6, 1922);
    EXPECT_EQ(log.count("first PCM generation=7"), 1u);
    ASSERT_TRUE(output->current);
    EXPECT_EQ(output->current->played.size(), 5u * 1764);
}

TEST_F(AudioSessionControllerTest, RemoteAudioSwitchStopsAndResumesPlaybackWhileTheChannelStaysUp) {
    startController();
    announce(48000);
    for (uint32_t sequence = 1; sequence <= 5; ++sequence) pcm(sequence);
    ASSERT_EQ(output->current->played.size(), 5u * 1920);
    auto playing = output->current;

    controller->setPlaybackEnabled(false);
    settle();
    EXPECT_TRUE(playing->disposed);
    for (uint32_t sequence = 6; sequence <= 20; ++sequence) pcm(sequence);
    announce(44100);  // still accepted and remembered
    EXPECT_EQ(output->queuesMade, 1u);
    EXPECT_EQ(state(), std::make_pair(AudioState::receiving, ChannelState::connected));
    EXPECT_FALSE(controller->needsRestart(SessionGeneration(7)));

    controller->setPlaybackEnabled(true);
    settle();
    EXPECT_EQ(output->queuesMade, 2u);
    EXPECT_EQ(output->descriptions.back().sampleRate, 44100);
    for (uint32_t sequence = 21; sequence <= 25; ++sequence) pcm(sequence, 1764);
    EXPECT_EQ(output->current->played.size(), 5u * 1764);
    EXPECT_THAT(log.messages("AUDIO][PLAY", "INFO"),
                testing::IsSupersetOf(
                    {"remote audio enabled=0 generation=7", "remote audio enabled=1 generation=7"}));

    // Off before a session: the next session plays nothing until switched on.
    controller->setPlaybackEnabled(false);
    startController(7);
    announce(48000);
    EXPECT_EQ(output->queuesMade, 2u);
}

TEST_F(AudioSessionControllerTest, ControlledSideCapturesAndSends) {
    controller->startControlled(peer, local, 7001, SessionGeneration(7));
    EXPECT_EQ(state(), std::make_pair(AudioState::sending, ChannelState::connecting));
    settle();
    ASSERT_EQ(capture->streams.size(), 1u);
    EXPECT_EQ(capture->streams[0]->configuration.sampleRate, 48000);
    EXPECT_EQ(capture->streams[0]->configuration.channels, 2);
    EXPECT_EQ(state(), std::make_pair(AudioState::sending, ChannelState::connecting));

    capture->streams[0]->deliver(
        makeSampleBuffer(960, 2, true, true, [](int64_t, uint32_t) { return 0.25; }));
    settle();
    EXPECT_EQ(state(), std::make_pair(AudioState::sending, ChannelState::connected));
    size_t pcmPackets = 0;
    for (const auto& sent : sockets->sent()) {
        EXPECT_EQ(sent.target, peer);
        EXPECT_EQ(sent.port, 7001);
        pcmPackets += sent.payload[4] == 2;
    }
    EXPECT_EQ(pcmPackets, 2u);
    EXPECT_THAT(log.messages("AUDIO", "INFO"),
                testing::Contains("controlled audio start generation=7 local=10.77.0.1 peer=10.77.0.2:7001"));
    EXPECT_THAT(log.messages("AUDIO][CAPTURE", "INFO"),
                testing::ElementsAre("prepared generation=7",
                                     "started generation=7 source=system-output excludes_current_process=1"));
    EXPECT_THAT(log.messages("AUDIO][SEND", "INFO"), testing::Contains("first PCM generation=7"));

    // The capture fails: error, and the coordinator will see a restart is needed.
    capture->streams[0]->end("PulseAudio record stream ended: Entity killed");
    settle();
    EXPECT_EQ(state(), std::make_pair(AudioState::error, ChannelState::error));
    EXPECT_TRUE(controller->needsRestart(SessionGeneration(7)));
    EXPECT_THAT(log.messages("AUDIO][CAPTURE", "ERROR"),
                testing::ElementsAre(
                    "ScreenCaptureKit audio stopped: PulseAudio record stream ended: Entity killed"));

    // The capture records again once its server is back: the channel is up again, the sound flows.
    queue->advance(ScreenAudioCaptureService::retrySeconds);
    settle();
    ASSERT_EQ(capture->streams.size(), 2u);
    EXPECT_EQ(state(), std::make_pair(AudioState::sending, ChannelState::connected));
    EXPECT_FALSE(controller->needsRestart(SessionGeneration(7)));
    EXPECT_THAT(log.messages("AUDIO][CAPTURE", "INFO"), testing::Contains("reopened generation=7"));
    const size_t sentBefore = sockets->sent().size();
    capture->streams[1]->deliver(
        makeSampleBuffer(960, 2, true, true, [](int64_t, uint32_t) { return 0.25; }));
    settle();
    EXPECT_GT(sockets->sent().size(), sentBefore);

    controller->stop(true);
    settle();
    EXPECT_EQ(state(), std::make_pair(AudioState::disconnected, ChannelState::disconnected));
    EXPECT_EQ(capture->streams[0]->stops, 1);
    EXPECT_EQ(capture->streams[1]->stops, 1);
}

TEST_F(AudioSessionControllerTest, StartsOnlyOnLinkAddressesAndDropsStaleReports) {
    for (const auto& [peerAddress, localAddress] :
         std::vector<std::pair<std::string, std::string>>{{"192.168.1.2", local}, {peer, "127.0.0.1"}}) {
        controller->startControlled(peerAddress, localAddress, 7001, SessionGeneration(7));
        controller->startController(peerAddress, localAddress, 7001, SessionGeneration(7));
        settle();
        EXPECT_EQ(state(), std::make_pair(AudioState::disconnected, ChannelState::disconnected));
        EXPECT_TRUE(capture->streams.empty());
        EXPECT_TRUE(sockets->openSockets().empty());
        EXPECT_FALSE(controller->activeGeneration());
    }

    startController();
    announce(48000);
    ASSERT_EQ(state(), std::make_pair(AudioState::receiving, ChannelState::connected));
    // Reports for another generation, for the other role, or once stopped, change nothing.
    controller->handleReceiverEvent(AudioReceiverEvent::error("old run"), SessionGeneration(6));
    controller->handleSenderEvent(AudioSenderEvent::error("other role"), SessionGeneration(7));
    EXPECT_EQ(state(), std::make_pair(AudioState::receiving, ChannelState::connected));
    controller->stop(false);
    controller->handleReceiverEvent(AudioReceiverEvent::error("after stop"), SessionGeneration(7));
    EXPECT_EQ(state(), std::make_pair(AudioState::receiving, ChannelState::connected));
    EXPECT_TRUE(log.messages("AUDIO][RECV", "ERROR").empty());

    // Datagrams from anyone but the peer: dropped, and told once per interval.
    startController();
    deliver(datagram(2, 1, 48000, 2, 16, 4, 1920), "10.77.0.9");
    deliver(datagram(2, 2, 48000, 2, 16, 4, 1920), "10.77.0.9");
    EXPECT_THAT(log.messages("AUDIO][RECV", "WARN"),
                testing::ElementsAre("rejected unexpected peer=10.77.0.9"));
    EXPECT_EQ(state(), std::make_pair(AudioState::receiving, ChannelState::connecting));
}

TEST_F(AudioSessionControllerTest, NeedsRestart) {
    EXPECT_TRUE(controller->needsRestart(SessionGeneration(7)));  // nothing running
    startController();
    struct Case {
        std::string name;
        std::function<void()> arrange;
        bool restart;
    };
    const std::vector<Case> cases = {
        {"connecting, before any packet", [] {}, false},
        {"connected", [&] { announce(48000); }, false},
        {"another generation asked about", [] {}, false},
        {"error", [&] { announce(48000, 2, 32, 8); }, true},
        {"disconnected",
         [&] { store->mutate([](RuntimeSnapshot& s) { s.network.audio = ChannelState::disconnected; }); },
         true},
        {"the store moved to another generation",
         [&] {
             store->mutate([](RuntimeSnapshot& s) { s.network.audio = ChannelState::connected; });
             store->set(&RuntimeSnapshot::generation, SessionGeneration(8));
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        if (c.name == "another generation asked about") {
            EXPECT_TRUE(controller->needsRestart(SessionGeneration(6)));
        }
        EXPECT_EQ(controller->needsRestart(SessionGeneration(7)), c.restart);
    }
    // With the store gone every answer is yes and nothing is published.
    store.reset();
    EXPECT_TRUE(controller->needsRestart(SessionGeneration(7)));
    controller->stop(true);
}

}  // namespace
}  // namespace kavro::test
