#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "session/SessionFixture.h"

namespace kavro::test {
namespace {

using testing::ElementsAre;

class SessionEventsTest : public SessionFixture {
  protected:
    const PeerIdentity peerA = identity("ROVU-MAC-peer-A");
};

TEST_F(SessionEventsTest, PeerLostKeepsASessionWithActiveChannels) {
    const auto peer = discovered(peerA.id, peerAddress);
    struct Case {
        const char* name;
        std::function<void(NetworkSnapshot&)> channels;
        DiscoveredPeerSnapshot lost;
        SessionState state;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"video connected", [](NetworkSnapshot&) {}, peer, SessionState::connectedController,
         "udp discovery timeout ignored id=ROVU-MAC-peer-A ip=10.77.0.2 state=CONNECTED_CONTROLLER "
         "role=CONTROLLER "
         "active_channels=2 action=keep-session"},
        {"only video connecting",
         [](NetworkSnapshot& n) {
             n.control = ChannelState::disconnected;
             n.video = ChannelState::connecting;
         },
         peer, SessionState::connectedController, "active_channels=1 action=keep-session"},
        {"no channel",
         [](NetworkSnapshot& n) {
             n.control = ChannelState::error;
             n.video = ChannelState::disconnected;
         },
         peer, SessionState::peerFound,
         "udp discovery timeout with no active channels id=ROVU-MAC-peer-A ip=10.77.0.2 action=disconnect"},
        {"another peer",
         [](NetworkSnapshot& n) {
             n.control = ChannelState::disconnected;
             n.video = ChannelState::disconnected;
         },
         discovered("ROVU-MAC-peer-Z", "10.77.0.9"), SessionState::connectedController, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        store->setSnapshot(RuntimeSnapshot::initial());
        build();
        connectAsController(peer);
        store->mutate([&](RuntimeSnapshot& s) { c.channels(s.network); });
        control->sent.clear();
        log.clear();
        session->handlePeerLost(c.lost);
        EXPECT_EQ(state(), c.state);
        if (c.line.empty()) {
            EXPECT_TRUE(log.messages("SESSION][PEER_LOST").empty());
        } else {
            EXPECT_TRUE(log.contains(c.line)) << testing::PrintToString(log.lines());
        }
        EXPECT_EQ(control->count("ROVU_CONTROL_STOP"), 0u);  // a lost peer is never told
    }
    // Outside a session nothing happens.
    session->disconnect("test", false, "test");
    log.clear();
    session->handlePeerLost(peer);
    EXPECT_TRUE(log.messages("SESSION][PEER_LOST").empty());
}

TEST_F(SessionEventsTest, InterfaceRemoved) {
    const auto link = LocalNetworkInterfaceSnapshot{"kvlink0", "kvlink0", localAddress, "255.255.255.0", 7};
    // While PEER_FOUND only the control service is told.
    linkUp({discovered(peerA.id, peerAddress)});
    session->updateLocalInterface(link);
    session->updateLocalInterface(std::nullopt);
    EXPECT_EQ(control->interfaces,
              (std::vector<std::optional<LocalNetworkInterfaceSnapshot>>{link, std::nullopt}));
    EXPECT_EQ(state(), SessionState::peerFound);
    EXPECT_EQ(log.messages("DISCONNECT][BEGIN").size(), 0u);

    // In a session: the session ends without a stop message.
    connectAsControlled(peerA);
    control->sent.clear();
    session->updateLocalInterface(std::nullopt);
    EXPECT_EQ(state(), SessionState::peerFound);
    EXPECT_EQ(message(), "Disconnected: Kavro network interface removed");
    EXPECT_EQ(control->count("ROVU_CONTROL_STOP"), 0u);
    EXPECT_TRUE(log.contains("[WARN] [SESSION] [bg] active Kavro interface disappeared; stopping session"));

    // Stopped: a lost interface is only logged.
    session->stop();
    control->interfaces.clear();
    session->updateLocalInterface(std::nullopt);
    EXPECT_TRUE(control->interfaces.empty());
    EXPECT_TRUE(log.contains("local interface clear ignored during controller stop"));
}

TEST_F(SessionEventsTest, SystemEvents) {
    struct Case {
        const char* name;
        bool controlled;  // session role before the event; no session when `active` is false
        bool active;
        std::function<void(SessionController&)> event;
        SessionState state;
        size_t stopsSent;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"sleep as controller", false, true,
         [](auto& s) { s.handleSystemWillSuspend("system sleep", false); }, SessionState::peerFound, 0,
         "Disconnected: system sleep"},
        {"lock as controlled", true, true, [](auto& s) { s.handleSystemWillSuspend("screen locked", true); },
         SessionState::peerFound, 1, "Disconnected: screen locked"},
        {"sleep outside a session", false, false,
         [](auto& s) { s.handleSystemWillSuspend("system sleep", false); }, SessionState::peerFound, 0,
         "Discovered 1 remote device(s)."},
        {"screens sleep", true, true, [](auto& s) { s.handleSystemDisplayUnavailable("screens sleep"); },
         SessionState::peerFound, 1, "Disconnected: screens sleep"},
        {"screens sleep outside a session", true, false,
         [](auto& s) { s.handleSystemDisplayUnavailable("screens sleep"); }, SessionState::peerFound, 0,
         "Discovered 1 remote device(s)."},
        {"display change as controller", false, true,
         [](auto& s) { s.handleDisplayConfigurationChanged("confirmed", "old", "new"); },
         SessionState::connectedController, 0, "本地显示器已变化，远程连接保持。"},
        {"display change as controlled", true, true,
         [](auto& s) { s.handleDisplayConfigurationChanged("confirmed", "old", "new"); },
         SessionState::connectedControlled, 0, "本地显示器已变化，正在仅重建视频通道…"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        store->setSnapshot(RuntimeSnapshot::initial());
        build();
        linkUp({discovered(peerA.id, peerAddress)});
        if (c.active) {
            if (c.controlled) {
                connectAsControlled(peerA);
            } else {
                connectAsController(discovered(peerA.id, peerAddress));
            }
        }
        main->advance(2.0);
        const uint64_t before = generationValue();
        control->sent.clear();
        video->calls.clear();
        controlledVideo->calls.clear();
        c.event(*session);
        for (size_t i = 0; i < control->sent.size(); ++i) {
            if (control->sent[i].message.verb() == "ROVU_CONTROL_STOP")
                control->complete(i, FakeControlChannel::tcp());
        }
        main->runPending();
        EXPECT_EQ(state(), c.state);
        EXPECT_EQ(control->count("ROVU_CONTROL_STOP"), c.stopsSent);
        EXPECT_EQ(message(), c.message);
        if (c.state == SessionState::connectedControlled) {
            // Only the video channel is rebuilt, within the same generation.
            EXPECT_EQ(generationValue(), before);
            EXPECT_THAT(controlledVideo->calls,
                        ElementsAre("controlledVideo.start role=CONTROLLED peer=10.77.0.2 local=10.77.0.1 "
                                    "port=6000 quality=0 seq=1 generation=1"));
            EXPECT_EQ(store->snapshot().network.video, ChannelState::connecting);
            EXPECT_TRUE(log.contains("action=restart-video-only peer=10.77.0.2 generation=1"));
        }
        if (std::string(c.name) == "sleep outside a session") {
            EXPECT_THAT(video->calls, ElementsAre("video.stop reason=system sleep"));
            EXPECT_TRUE(log.contains("all channels stopped reason=system sleep"));
        }
    }
}

TEST_F(SessionEventsTest, ResumeRestartsDiscoveryFromIdleOrError) {
    for (SessionState from : {SessionState::idle, SessionState::error, SessionState::peerFound}) {
        SCOPED_TRACE(rawString(from));
        store->apply(RuntimeUpdate::session(from, SessionRole::none));
        session->handleSystemResume("wake");
        EXPECT_EQ(state(),
                  from == SessionState::peerFound ? SessionState::peerFound : SessionState::discovering);
        EXPECT_EQ(message(), "System resumed. Waiting for Kavro peer.");
    }
}

TEST_F(SessionEventsTest, DisplayChangeWithoutAddressEndsTheControlledSession) {
    linkUp();
    connectAsControlled(peerA);
    store->mutate([](RuntimeSnapshot& s) { s.network.localIPAddress.reset(); });
    session->handleDisplayConfigurationChanged("confirmed", "a", "b");
    EXPECT_EQ(state(), SessionState::disconnecting);
    EXPECT_TRUE(log.contains("reason=confirmed display configuration changed without active network"));
}

TEST_F(SessionEventsTest, DesktopStateCountsOnlyFromTheSessionPeerAsController) {
    linkUp({discovered(peerA.id, peerAddress)});
    connectAsController(discovered(peerA.id, peerAddress));
    deliver(DiscoveryControlMessage{DiscoveryControlMessage::DesktopState{peerA, true}});
    EXPECT_TRUE(store->snapshot().remoteDesktopLocked);
    EXPECT_EQ(message(), "Remote desktop is locked.");
    EXPECT_TRUE(log.contains("desktop state peer=10.77.0.2 locked=1"));
    deliver(DiscoveryControlMessage{DiscoveryControlMessage::DesktopState{peerA, false}}, "10.77.0.3");
    EXPECT_TRUE(store->snapshot().remoteDesktopLocked);
    session->disconnect("test", false, "test");
    EXPECT_FALSE(store->snapshot().remoteDesktopLocked);
    // The input channel hears the peer's lock and the unlock at the end of the session.
    std::vector<std::string> locks;
    for (const auto& call : input->calls) {
        if (call.rfind("input.locked=", 0) == 0) locks.push_back(call);
    }
    EXPECT_EQ(locks, (std::vector<std::string>{"input.locked=1", "input.locked=0"}));

    // As the controlled side the same message is ignored.
    connectAsControlled(peerA);
    deliver(DiscoveryControlMessage{DiscoveryControlMessage::DesktopState{peerA, true}});
    EXPECT_FALSE(store->snapshot().remoteDesktopLocked);
}

TEST_F(SessionEventsTest, VisibilityPingAndForeignSources) {
    linkUp();
    connectAsControlled(peerA);
    log.clear();
    const uint64_t serial = session->controlTraceSerial();
    deliver(DiscoveryControlMessage{DiscoveryControlMessage::VideoVisibility{peerA, true, 4, true}});
    EXPECT_EQ(controlledVideo->calls.back(), "controlledVideo.visibility hidden=1 seq=4");
    EXPECT_EQ(controlledVideo->traces.back(),
              "visibility hidden=1 seq=4 serial=" + std::to_string(serial + 1));
    EXPECT_TRUE(
        log.contains("peer=10.77.0.2 hidden=1 view_seq=4 video_policy=CONTINUOUS_WHILE_CONNECTED "
                     "requested_hidden=1 audio_policy=REALTIME_UNCHANGED"));
    deliver(DiscoveryControlMessage{DiscoveryControlMessage::VideoVisibility{peerA, false, 5, true}},
            "10.77.0.3");
    EXPECT_TRUE(log.contains("ignored inactive peer ip=10.77.0.3 hidden=0 view_seq=5"));
    EXPECT_EQ(session->controlTraceSerial(), serial + 2);

    deliver(DiscoveryControlMessage{DiscoveryControlMessage::Ping{peerA}}, "10.77.0.7", "udp-fallback");
    EXPECT_TRUE(log.contains("ping received ip=10.77.0.7 transport=udp-fallback"));

    // Outside 10.* nothing at all.
    log.clear();
    deliverRequest(peerA, "192.168.1.5");
    deliverStop(peerA, "192.168.1.5");
    EXPECT_EQ(session->controlTraceSerial(), serial + 2);
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(state(), SessionState::connectedControlled);
}

}  // namespace
}  // namespace kavro::test
