// The adapters between the one session channel shape and the channel
// controllers' own signatures, over the real controllers on recording
// transports: which address goes where, which side a role starts, that a stop
// resets what the channel published, and when the controlled input asks for
// a restart.
#include <gtest/gtest.h>

#include "audio/AudioSessionController.h"
#include "input/InputFakes.h"
#include "session/AudioChannel.h"
#include "session/ClipboardChannel.h"
#include "session/InputChannels.h"
#include "support/LogCapture.h"
#include "support/ManualExecutor.h"
#include "support/fakes/FakeAudioOutput.h"
#include "support/fakes/FakeClipboardTransport.h"
#include "support/fakes/FakeInputEventPoster.h"
#include "support/fakes/FakePasteboard.h"
#include "support/fakes/FakePermissionProbes.h"
#include "support/fakes/FakeSocketCalls.h"
#include "support/fakes/FakeSystemAudioCapture.h"
#include "transfer/clipboard/ClipboardSessionController.h"

namespace kavro::test {
namespace {

const SessionGeneration generation{7};
const ChannelEndpoints endpoints{"10.77.0.2", "10.77.0.1", 5000, generation};

class SessionChannelAdaptersTest : public testing::Test {
  protected:
    void SetUp() override { store->set(&RuntimeSnapshot::generation, generation); }

    ScopedManualMainExecutor main;
    LogCapture log{true};
    std::shared_ptr<RuntimeStore> store = std::make_shared<RuntimeStore>();
};

TEST_F(SessionChannelAdaptersTest, InputClientDialsThePeerFromTheLinkAddress) {
    auto client = std::make_shared<FakeInputClient>();
    auto controller = InputSessionController::create(store, {client, std::make_shared<FakeHIDAsyncWorker>()});
    SessionInputChannel channel(controller);
    channel.start(SessionRole::controller, endpoints);
    main->runPending();
    ASSERT_TRUE(client->configuration);
    EXPECT_EQ(*client->configuration, (InputClientConfiguration{"10.77.0.1", "10.77.0.2", 5000, generation}));
    EXPECT_FALSE(channel.needsRestart(generation));
    store->mutate([](RuntimeSnapshot& snapshot) { snapshot.network.input = ChannelState::connected; });
    channel.stop("test");
    main->runPending();
    EXPECT_FALSE(client->running);
    EXPECT_EQ(store->snapshot().network.input, ChannelState::disconnected);
}

TEST_F(SessionChannelAdaptersTest, InputServerListensForThePeerAndNeedsARestartUnlessItRunsForTheGeneration) {
    store->set(&RuntimeSnapshot::role, SessionRole::controlled);
    auto server = std::make_shared<FakeInputServer>();
    auto injectorQueue = std::make_shared<ManualExecutor>();
    auto injector = InputInjector::create(InputInjectionMode::normal,
                                          std::make_shared<FakeInputEventPoster>(), injectorQueue);
    auto controller = ControlledInputSessionController::create(
        store, false, {server, injector, nullptr, std::make_shared<FakePermissionProbes>(), nullptr});
    SessionControlledInputChannel channel(controller);
    const auto settle = [&] {
        main->runPending();
        injectorQueue->runPending();
    };

    EXPECT_TRUE(channel.needsRestart(generation));
    channel.start(SessionRole::controlled, endpoints);
    settle();
    ASSERT_EQ(server->starts.size(), 1u);
    EXPECT_EQ(server->starts[0], (InputServerConfiguration{"10.77.0.1", "10.77.0.2", 5000, generation}));
    EXPECT_FALSE(channel.needsRestart(generation));
    EXPECT_TRUE(channel.needsRestart(SessionGeneration(8)));
    // The server went away on its own.
    server->eventHandler(InputServerEvent::stopped(), generation);
    settle();
    EXPECT_TRUE(channel.needsRestart(generation));

    channel.start(SessionRole::controlled, endpoints);
    settle();
    server->eventHandler(InputServerEvent::listening("10.77.0.1", 5000), generation);
    settle();
    EXPECT_EQ(store->snapshot().network.input, ChannelState::connecting);
    channel.stop("test");
    settle();
    EXPECT_TRUE(channel.needsRestart(generation));
    EXPECT_EQ(store->snapshot().network.input, ChannelState::disconnected);
}

TEST_F(SessionChannelAdaptersTest, AudioRunsTheSideOfTheRole) {
    auto queue = std::make_shared<ManualExecutor>();
    auto sockets = std::make_shared<FakeSocketCalls>();
    AudioSessionController::Services services;
    services.receiver = AudioReceiverService::create({queue, sockets});
    services.playback = AudioPlaybackEngine::create({std::make_shared<FakeAudioOutput>(), queue});
    services.capture =
        ScreenAudioCaptureService::create({std::make_shared<FakeSystemAudioCapture>(), queue, queue});
    services.sender = AudioSenderService::create({queue, sockets});
    auto controller = AudioSessionController::create(store, services);
    AudioSessionChannel channel(controller);
    const auto settle = [&] {
        for (int i = 0; i < 5; ++i) {
            queue->runPending();
            main->runPending();
        }
    };
    for (const SessionRole role : {SessionRole::controller, SessionRole::controlled}) {
        SCOPED_TRACE(rawString(role));
        channel.start(role, {"10.77.0.2", "10.77.0.1", 7001, generation});
        settle();
        EXPECT_EQ(controller->role(), role);
        EXPECT_EQ(controller->activeGeneration(), generation);
        store->mutate([](RuntimeSnapshot& snapshot) { snapshot.network.audio = ChannelState::connected; });
        channel.stop("test");
        settle();
        EXPECT_FALSE(controller->activeGeneration());
        EXPECT_EQ(store->snapshot().network.audio, ChannelState::disconnected);
    }
}

TEST_F(SessionChannelAdaptersTest, ClipboardServesOnTheControlledSideAndConnectsOnTheController) {
    auto transport = std::make_shared<FakeClipboardTransport>();
    auto controller =
        ClipboardSessionController::create(store, std::make_shared<FakePasteboard>(), {transport, nullptr});
    ClipboardSessionChannel channel(controller);
    const std::vector<std::pair<SessionRole, ClipboardConnectionRole>> cases = {
        {SessionRole::controller, ClipboardConnectionRole::client},
        {SessionRole::controlled, ClipboardConnectionRole::server},
    };
    for (const auto& [role, connection] : cases) {
        SCOPED_TRACE(rawString(role));
        channel.start(role, {"10.77.0.2", "10.77.0.1", 5002, generation});
        EXPECT_EQ(transport->configuration,
                  (ClipboardConnectionConfiguration{connection, "10.77.0.1", "10.77.0.2", 5002, generation}));
        store->mutate(
            [](RuntimeSnapshot& snapshot) { snapshot.network.clipboard = ChannelState::connected; });
        EXPECT_FALSE(channel.needsRestart(generation));
        channel.stop("test");
        EXPECT_EQ(transport->calls.back(), "stop");
        EXPECT_TRUE(channel.needsRestart(generation));
        EXPECT_EQ(store->snapshot().network.clipboard, ChannelState::disconnected);
    }
    controller->stop(false);
}

}  // namespace
}  // namespace kavro::test
