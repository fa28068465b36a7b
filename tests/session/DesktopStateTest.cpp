#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "session/SessionFixture.h"
#include "startup/ProcessRole.h"

namespace kavro::test {
namespace {

class DesktopStateTest : public SessionFixture {
  protected:
    void TearDown() override { setProcessArguments({"kavro"}); }

    std::vector<DiscoveryControlMessage::RemoteHealth> healthSent() const {
        std::vector<DiscoveryControlMessage::RemoteHealth> out;
        for (const auto& entry : control->sent) {
            if (const auto* health =
                    std::get_if<DiscoveryControlMessage::RemoteHealth>(&entry.message.payload)) {
                out.push_back(*health);
            }
        }
        return out;
    }
    std::vector<bool> lockFlagsSent() const {
        std::vector<bool> out;
        for (const auto& entry : control->sent) {
            if (const auto* state =
                    std::get_if<DiscoveryControlMessage::DesktopState>(&entry.message.payload)) {
                out.push_back(state->locked);
            }
        }
        return out;
    }
};

TEST_F(DesktopStateTest, ThreeAttemptsAfterAcceptance) {
    setProcessArguments({"kavro"});
    linkUp();
    control->autoResult = FakeControlChannel::tcp();
    deliverRequest(identity("ROVU-MAC-peer-A"));
    EXPECT_EQ(control->verbs(), (std::vector<std::string>{"ROVU_DESKTOP_STATE", "ROVU_REMOTE_HEALTH"}));
    main->advance(0.249);
    EXPECT_EQ(lockFlagsSent().size(), 1u);
    main->advance(0.001);
    EXPECT_EQ(lockFlagsSent().size(), 2u);
    main->advance(0.749);
    EXPECT_EQ(lockFlagsSent().size(), 2u);
    main->advance(0.001);
    EXPECT_EQ(lockFlagsSent(), (std::vector<bool>{false, false, false}));
    main->advance(5);
    EXPECT_EQ(healthSent().size(), 3u);
    for (const auto& health : healthSent()) {
        EXPECT_EQ(health.desktop, "aqua");
        EXPECT_EQ(health.identity, localIdentity);
    }
    for (int attempt = 1; attempt <= 3; ++attempt) {
        EXPECT_TRUE(log.contains("begin peer=10.77.0.2 locked=0 process_role=ui attempt=" +
                                 std::to_string(attempt) + "/3 reason=control-request-accepted"));
    }
    EXPECT_TRUE(
        log.contains("complete peer=10.77.0.2 locked=0 process_role=ui attempt=3/3 transport=tcp bytes=120"));
    EXPECT_EQ(log.messages("CONTROL][REMOTE_HEALTH][TX").size(), 3u);
}

TEST_F(DesktopStateTest, ARepeatedRequestRestartsTheScheduleAndADisconnectEndsIt) {
    linkUp();
    deliverRequest(identity("ROVU-MAC-peer-A"));
    main->advance(0.1);
    deliverRequest(identity("ROVU-MAC-peer-A"));  // restarts at attempt 1
    main->advance(0.25);
    EXPECT_EQ(lockFlagsSent().size(), 3u);
    EXPECT_TRUE(log.contains("attempt=2/3 reason=duplicate-control-request"));
    EXPECT_FALSE(log.contains("attempt=2/3 reason=control-request-accepted"));
    session->disconnect("test", false, "test");
    main->advance(5);
    EXPECT_EQ(lockFlagsSent().size(), 3u);
}

TEST_F(DesktopStateTest, LoginWindowRoles) {
    struct Case {
        std::vector<std::string> arguments;
        bool locked;
        std::string role;
        std::string desktop;
    };
    const std::vector<Case> cases = {
        {{"kavro", "--loginwindow-helper"}, true, "loginwindow-helper", "loginwindow"},
        {{"kavro", "--loginwindow-graphics-owner"}, true, "loginwindow-graphics-owner", "aqua"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.role);
        setProcessArguments(c.arguments);
        store->setSnapshot(RuntimeSnapshot::initial());
        build();
        control->sent.clear();
        linkUp();
        deliverRequest(identity("ROVU-MAC-peer-A"));
        ASSERT_EQ(lockFlagsSent(), std::vector<bool>{c.locked});
        const auto health = healthSent().at(0);
        EXPECT_EQ(health.desktop, c.desktop);
        EXPECT_TRUE(health.locked);
        EXPECT_TRUE(log.contains("locked=1 process_role=" + c.role + " attempt=1/3"));
    }
}

TEST_F(DesktopStateTest, RemoteHealthFields) {
    struct Case {
        const char* name;
        std::string role;
        std::function<void(RuntimeSnapshot&)> state;
        std::vector<std::string> fields;  // hw, net, ip, desktop, display, capture, video, input, reason
    };
    const std::vector<Case> cases = {
        {"no address",
         "ui",
         [](RuntimeSnapshot& s) {
             s.network.localIPAddress.reset();
             s.device = DeviceState::waitingForDevice;
         },
         {"waitingForDevice", "waiting", "-", "aqua", "waiting", "waiting", "disconnected", "disconnected",
          "network-not-ready"}},
        {"login window without a size",
         "loginwindow-helper",
         [](RuntimeSnapshot&) {},
         {"ready", "ready", "10.77.0.1", "loginwindow", "missing", "waiting", "disconnected", "disconnected",
          "loginwindow-display-missing"}},
        {"connected, nothing captured",
         "ui",
         [](RuntimeSnapshot& s) { s.network.video = ChannelState::connected; },
         {"ready", "ready", "10.77.0.1", "aqua", "waiting", "waiting", "connected", "disconnected",
          "capture-no-frame"}},
        {"streaming",
         "ui",
         [](RuntimeSnapshot& s) {
             s.network.video = ChannelState::connected;
             s.network.input = ChannelState::connecting;
             s.videoMetrics.capturedFrames = 3;
             s.videoMetrics.desktopWidth = 1920;
             s.videoMetrics.desktopHeight = 1080;
         },
         {"ready", "ready", "10.77.0.1", "aqua", "ready", "active", "connected", "connecting", "ok"}},
        {"video connecting",
         "ui",
         [](RuntimeSnapshot& s) { s.network.video = ChannelState::connecting; },
         {"ready", "ready", "10.77.0.1", "aqua", "waiting", "waiting", "connecting", "disconnected",
          "video-transport-connecting"}},
        {"capture failed",
         "ui",
         [](RuntimeSnapshot& s) { s.video = VideoState::error; },
         {"ready", "ready", "10.77.0.1", "aqua", "waiting", "error", "disconnected", "disconnected",
          "video-transport-disconnected"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        store->setSnapshot(RuntimeSnapshot::initial());
        linkUp();
        store->mutate(c.state);
        const auto message = session->makeRemoteHealthMessage(false, c.role);
        const auto& health = std::get<DiscoveryControlMessage::RemoteHealth>(message.payload);
        EXPECT_EQ((std::vector<std::string>{health.hardware, health.network, health.ip, health.desktop,
                                            health.display, health.capture, health.video, health.input,
                                            health.reason}),
                  c.fields);
    }
}

}  // namespace
}  // namespace kavro::test
