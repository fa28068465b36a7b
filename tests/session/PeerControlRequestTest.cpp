#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "session/SessionFixture.h"

namespace kavro::test {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;

class PeerControlRequestTest : public SessionFixture {
  protected:
    const PeerIdentity peerA = identity("ROVU-MAC-peer-A");
    const PeerIdentity peerB = identity("ROVU-MAC-peer-B");
};

TEST_F(PeerControlRequestTest, AcceptingStartsTheControlledChannels) {
    linkUp();
    controlledVideo->calls.clear();
    ControllerVideoRequest wanted = request(VideoQualityMode::ultra, 4);
    wanted.width = 1280;
    wanted.height = 720;
    deliverRequest(peerA, peerAddress, wanted);

    EXPECT_EQ(state(), SessionState::connectingControlled);
    EXPECT_EQ(role(), SessionRole::controlled);
    EXPECT_EQ(generationValue(), 1u);
    EXPECT_EQ(session->remoteControllerVideoRequest(), wanted);
    EXPECT_EQ(store->snapshot().peer, (PeerSnapshot{peerA.id, peerA.name, peerAddress, peerA.version}));
    EXPECT_EQ(store->snapshot().network.control, ChannelState::connected);
    EXPECT_EQ(store->snapshot().network.video, ChannelState::connecting);
    EXPECT_EQ(message(), "Remote control request accepted. Waiting for this computer's first video frame.");
    EXPECT_THAT(
        controlledVideo->calls,
        ElementsAre(
            "controlledVideo.stop reason=switch to controlled role",
            "controlledVideo.start role=CONTROLLED peer=10.77.0.2 local=10.77.0.1 port=6000 quality=1 seq=4 "
            "generation=1"));
    // The visibility peer is cleared first and set once the channels run.
    EXPECT_EQ(control->visibilityPeers.back(), std::optional<std::string>(peerAddress));
    EXPECT_TRUE(
        log.contains("serial=1 verb=CONTROL_REQUEST transport=tcp ip=10.77.0.2 id=ROVU-MAC-peer-A "
                     "name=peer-ROVU-MAC-peer-A peer_ver=20260825.5 request=1280x720@30 bitrate=80000000 "
                     "state=DISCOVERING role=NONE generation=0 pending_stop=0 video-test generation=0"));
    EXPECT_TRUE(log.contains(
        "serial=1 duplicate=0 action=start-controlled generation=1 video={video-test generation=1}"));
    EXPECT_TRUE(log.contains("controlled channels started generation=1 profile=full"));
    EXPECT_TRUE(
        log.contains("control request accepted generation=1 role=controlled peer=10.77.0.2 transport=tcp "
                     "req=1280x720 fps=30 bitrate=80000000"));
    EXPECT_EQ(log.messages("SESSION][START", "INFO"),
              std::vector<std::string>{"session_serial=1 role=CONTROLLED generation=1 peer=10.77.0.2"});
}

// The resolution rules in order, each from a state that reaches it.
TEST_F(PeerControlRequestTest, ResolutionRules) {
    struct Case {
        const char* name;
        std::function<void()> setUp;
        PeerIdentity from;
        std::string source;
        SessionState state;
        SessionRole role;
        int generationChange;
        std::string line;  // empty: no SESSION line at all
    };
    const PeerIdentity nameless = identity("");
    const PeerIdentity self = localIdentity;
    const std::vector<Case> cases = {
        {"empty id", [] {}, nameless, peerAddress, SessionState::discovering, SessionRole::none, 0, ""},
        {"own echo", [] {}, self, localAddress, SessionState::discovering, SessionRole::none, 0, ""},
        {"own id from elsewhere", [] {}, self, peerAddress, SessionState::connectingControlled,
         SessionRole::controlled, 1,
         "remote identity collision accepted ip=10.77.0.2 id=ROVU-MAC-local-AB12"},
        {"disconnecting",
         [this] {
             connectAsControlled(peerA);
             session->disconnect("test", true, "test");
         },
         peerA, peerAddress, SessionState::disconnecting, SessionRole::controlled, 0,
         "ignored CONTROL_REQUEST while disconnecting ip=10.77.0.2"},
        {"duplicate", [this] { connectAsControlled(peerA); }, peerA, peerAddress,
         SessionState::connectedControlled, SessionRole::controlled, 0,
         "duplicate CONTROL_REQUEST kept existing channels peer=10.77.0.2"},
        {"competing other peer", [this] { connectAsController(discovered(peerA.id, peerAddress)); }, peerB,
         "10.77.0.3", SessionState::connectedController, SessionRole::controller, 0,
         "ignored competing CONTROL_REQUEST from different peer ip=10.77.0.3"},
        {"role none", [] {}, peerB, "10.77.0.3", SessionState::connectingControlled, SessionRole::controlled,
         1, "control request accepted generation=1 role=controlled peer=10.77.0.3"},
        {"another peer active", [this] { connectAsControlled(peerA); }, peerB, "10.77.0.3",
         SessionState::connectedControlled, SessionRole::controlled, 0,
         "ignored CONTROL_REQUEST while another peer is active ip=10.77.0.3"},
        {"controller waiting for its request, same peer",
         [this] {
             connectAsController(discovered(peerA.id, peerAddress));
             store->apply(RuntimeUpdate::session(SessionState::error, SessionRole::controller));
         },
         peerA, peerAddress, SessionState::connectingControlled, SessionRole::controlled, 1,
         "control request accepted generation=2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        store->setSnapshot(RuntimeSnapshot::initial());
        build();
        linkUp();
        c.setUp();
        log.clear();
        const uint64_t before = generationValue();
        deliverRequest(c.from, c.source);
        EXPECT_EQ(state(), c.state);
        EXPECT_EQ(role(), c.role);
        EXPECT_EQ(generationValue(), before + c.generationChange);
        const auto lines = log.messages("SESSION");
        if (c.line.empty()) {
            EXPECT_TRUE(lines.empty()) << testing::PrintToString(lines);
        } else {
            EXPECT_TRUE(log.contains(c.line)) << testing::PrintToString(log.lines());
        }
    }
}

TEST_F(PeerControlRequestTest, SimultaneousRequestsLeaveExactlyOneController) {
    // Local "ab12" against "AB13": code order puts ab12 after AB13, lower-cased it comes first.
    struct Case {
        std::string localID;
        std::string remoteID;
        bool remains;
    };
    for (const auto& c : std::vector<Case>{{"ab12", "AB13", true}, {"ab13", "AB12", false}}) {
        SCOPED_TRACE(c.localID);
        store->setSnapshot(RuntimeSnapshot::initial());
        localIdentity.id = c.localID;
        build();
        connectAsController(discovered(c.remoteID, peerAddress));
        store->apply(RuntimeUpdate::session(SessionState::connectingController, SessionRole::controller));
        log.clear();
        deliverRequest(identity(c.remoteID));
        EXPECT_EQ(role(), c.remains ? SessionRole::controller : SessionRole::controlled);
        EXPECT_TRUE(log.contains(std::string("simultaneous request resolved: ") +
                                 (c.remains ? "local remains controller" : "yielding to remote controller") +
                                 " local_id=" + c.localID + " remote_id=" + c.remoteID));
    }
}

TEST_F(PeerControlRequestTest, EqualIdsAreSettledByAddress) {
    struct Case {
        std::string localAddress;
        std::string localID;
        std::string remoteID;
        bool remains;
        std::string action;
    };
    const std::vector<Case> cases = {
        {"10.77.0.1", "ROVU-MAC-TWIN", "ROVU-MAC-TWIN", true, "remain-controller"},
        {"10.77.0.3", "ROVU-MAC-TWIN", "ROVU-MAC-TWIN", false, "yield"},
        {"10.77.0.9", "rovu-mac-twin", "ROVU-MAC-TWIN", false, "yield"},
        // 10.77.0.10 sorts before 10.77.0.2 as text, after it as an address.
        {"10.77.0.10", "ROVU-MAC-TWIN", "ROVU-MAC-TWIN", false, "yield"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.localAddress + " " + c.localID);
        store->setSnapshot(RuntimeSnapshot::initial());
        localIdentity.id = c.localID;
        build();
        const auto twin = discovered(c.remoteID, peerAddress);
        linkUp({twin}, c.localAddress);
        session->connectSelectedPeer();
        log.clear();
        deliverRequest(identity(c.remoteID));
        EXPECT_EQ(role(), c.remains ? SessionRole::controller : SessionRole::controlled);
        EXPECT_TRUE(log.contains("simultaneous request tie on equal peer ids resolved by address local_ip=" +
                                 c.localAddress + " remote_ip=10.77.0.2 action=" + c.action));
    }
}

TEST_F(PeerControlRequestTest, RequestWithoutALinkAddressEndsTheSession) {
    linkUp({}, std::nullopt);
    controlledVideo->calls.clear();
    deliverRequest(peerA);
    // No channel starts; the peer is told and the session ends.
    EXPECT_THAT(controlledVideo->calls, ElementsAre("controlledVideo.stop reason=switch to controlled role",
                                                    "controlledVideo.stop reason=session disconnect"));
    EXPECT_EQ(state(), SessionState::disconnecting);
    ASSERT_EQ(control->count("ROVU_CONTROL_STOP"), 1u);
    control->complete(control->sent.size() - 1, FakeControlChannel::failure("no route"));
    main->runPending();
    EXPECT_EQ(state(), SessionState::idle);
    EXPECT_EQ(role(), SessionRole::none);
    EXPECT_EQ(message(), "Disconnected: Kavro 10.* network interface is unavailable");
    EXPECT_TRUE(log.contains("Cannot start this computer's video: Kavro 10.* interface is unavailable."));
    EXPECT_EQ(control->visibilityPeers.back(), std::nullopt);
}

TEST_F(PeerControlRequestTest, DuplicateRequestMergesAndRestartsOnlyVideo) {
    struct Case {
        const char* name;
        bool acceptsRestart;
        ControllerVideoRequest repeat;
        std::string restart;  // empty: nothing restarted
        VideoQualityMode quality;
        uint64_t sequence;
        std::string line;
    };
    ControllerVideoRequest bigger = request(VideoQualityMode::standard, 3);
    bigger.width = 800;
    const std::vector<Case> cases = {
        {"same quality, video declines", false, request(VideoQualityMode::standard, 3), "",
         VideoQualityMode::standard, 3,
         "duplicate CONTROL_REQUEST kept existing channels peer=10.77.0.2 generation=1 video_restart=0 "
         "input_restart_suppressed=0 audio_restart_suppressed=0 clipboard_restart_suppressed=0"},
        {"video asks for a resync", true, request(VideoQualityMode::standard, 3),
         "duplicate CONTROL_REQUEST receiver-ready resync", VideoQualityMode::standard, 3,
         "duplicate CONTROL_REQUEST resynchronized video receiver peer=10.77.0.2 generation=1 "
         "preserved_input=1 "
         "preserved_audio=1 preserved_clipboard=1"},
        {"quality changed", false, request(VideoQualityMode::ultra, 4),
         "duplicate CONTROL_REQUEST quality changed", VideoQualityMode::ultra, 4, "quality_changed=1"},
        {"stale quality", false, request(VideoQualityMode::ultra, 2), "", VideoQualityMode::standard, 3,
         "source=CONTROL_REQUEST requested_seq=2 current_seq=3 action=preserve-current"},
        {"new size, same quality", false, bigger, "", VideoQualityMode::standard, 3,
         "action=keep-video quality_changed=0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        store->setSnapshot(RuntimeSnapshot::initial());
        build();
        linkUp();
        deliverRequest(peerA, peerAddress, request(VideoQualityMode::standard, 3));
        session->handleFirstVideoFrameSent(generation());
        controlledVideo->restartNeeded = c.acceptsRestart;
        controlledVideo->calls.clear();
        control->sent.clear();
        log.clear();
        deliverRequest(peerA, peerAddress, c.repeat);
        EXPECT_EQ(state(), SessionState::connectedControlled);
        EXPECT_EQ(generationValue(), 1u);
        if (c.restart.empty()) {
            EXPECT_TRUE(controlledVideo->calls.empty());
        } else {
            ASSERT_EQ(controlledVideo->calls.size(), 1u);
            EXPECT_THAT(controlledVideo->calls[0], HasSubstr("port=6000"));
            EXPECT_TRUE(log.contains("controlled video restarted generation=1 reason=" + c.restart));
        }
        EXPECT_EQ(session->remoteControllerVideoRequest().videoQuality, c.quality);
        EXPECT_EQ(session->remoteControllerVideoRequest().qualitySequence, c.sequence);
        EXPECT_EQ(session->remoteControllerVideoRequest().width, c.repeat.width);
        EXPECT_TRUE(log.contains(c.line)) << testing::PrintToString(log.lines());
        // The desktop state goes out again, attempt 1 at once.
        EXPECT_EQ(control->count("ROVU_DESKTOP_STATE"), 1u);
        EXPECT_TRUE(log.contains("reason=duplicate-control-request"));
    }
}

TEST_F(PeerControlRequestTest, PeerStopWaitsForTheGracePeriod) {
    linkUp({discovered(peerA.id, peerAddress)});
    connectAsControlled(peerA);
    main->advance(2.0);  // the desktop state schedule is over
    control->sent.clear();

    deliverStop(peerA);
    EXPECT_TRUE(session->hasPendingPeerStop());
    const auto stop = log.messages("CONTROL][STOP", "WARN");
    ASSERT_EQ(stop.size(), 1u);
    EXPECT_EQ(stop[0],
              "trace_serial=2 received ip=10.77.0.2 id=ROVU-MAC-peer-A transport=tcp stop_serial=1 "
              "session_serial=1 age=2.000s state=CONNECTED_CONTROLLED role=CONTROLLED generation=1 "
              "action=grace-350ms video={video-test generation=1}");
    EXPECT_EQ(controlledVideo->traces.back(), "stop transport=tcp serial=2");
    main->advance(0.349);
    EXPECT_EQ(state(), SessionState::connectedControlled);
    main->advance(0.001);
    EXPECT_EQ(state(), SessionState::peerFound);
    EXPECT_EQ(message(), "Disconnected: peer control stop");
    EXPECT_TRUE(control->sent.empty());  // the peer asked; it is not told again
    EXPECT_TRUE(
        log.contains("confirmed ip=10.77.0.2 id=ROVU-MAC-peer-A stop_serial=1 session_serial=1 generation=1 "
                     "action=disconnect"));
    EXPECT_TRUE(
        log.contains("source=schedulePeerControlStop(identity:sourceIPAddress:transport:traceSerial:)"));
}

TEST_F(PeerControlRequestTest, PeerStopWithdrawnOrRepeated) {
    struct Case {
        const char* name;
        std::function<void()> between;  // after the first stop
        double waitSeconds;             // after `between`
        SessionState state;
        uint64_t disconnects;
    };
    const std::vector<Case> cases = {
        {"request of the same peer keeps the session",
         [this] {
             main->advance(0.2);
             deliverRequest(peerA);
         },
         1.0, SessionState::connectedControlled, 0},
        {"second stop restarts the grace",
         [this] {
             main->advance(0.1);
             deliverStop(peerA);
             main->advance(0.3);
         },
         0.0, SessionState::connectedControlled, 0},
        {"second stop: one disconnect 350 ms after it",
         [this] {
             main->advance(0.1);
             deliverStop(peerA);
         },
         0.35, SessionState::peerFound, 1},
        {"a new session came first",
         [this] {
             session->disconnect("test", false, "test");
             connectAsControlled(peerA);
         },
         1.0, SessionState::connectedControlled, 1},
        {"stop of another host is ignored", [this] { deliverStop(peerA, "10.77.0.3"); }, 1.0,
         SessionState::peerFound, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        store->setSnapshot(RuntimeSnapshot::initial());
        build();
        linkUp({discovered(peerA.id, peerAddress)});
        connectAsControlled(peerA);
        log.clear();
        deliverStop(peerA);
        c.between();
        main->advance(c.waitSeconds);
        EXPECT_EQ(state(), c.state);
        EXPECT_EQ(log.messages("DISCONNECT][COMPLETE").size(), c.disconnects);
    }
    // The last case: the other host's stop was logged, and counted as a trace.
    EXPECT_TRUE(log.contains("ignored CONTROL_STOP from inactive peer ip=10.77.0.3"));
    EXPECT_EQ(session->controlTraceSerial(), 3u);
}

TEST_F(PeerControlRequestTest, AnotherHostClaimingThePeersIdCannotTakeTheSession) {
    linkUp({discovered(peerA.id, peerAddress)});
    connectAsControlled(peerA);
    main->advance(2.0);
    controlledVideo->calls.clear();
    controlledVideo->restartNeeded = true;
    control->sent.clear();

    // Same id, another address: neither a repeated request nor a stop of the session.
    deliverRequest(peerA, "10.77.0.3", request(VideoQualityMode::ultra, 9));
    deliverStop(peerA, "10.77.0.3");
    deliver(DiscoveryControlMessage{DiscoveryControlMessage::VideoQuality{peerA, VideoQualityMode::ultra, 10,
                                                                          true}},
            "10.77.0.3");
    main->advance(1.0);
    EXPECT_TRUE(controlledVideo->calls.empty());
    EXPECT_EQ(state(), SessionState::connectedControlled);
    EXPECT_EQ(session->activePeerIPAddress(), std::optional<std::string>(peerAddress));
    EXPECT_EQ(session->remoteControllerVideoRequest().qualitySequence, 1u);
    EXPECT_EQ(control->count("ROVU_DESKTOP_STATE"), 0u);
    EXPECT_TRUE(log.contains("ignored CONTROL_REQUEST while another peer is active ip=10.77.0.3"));
    EXPECT_TRUE(log.contains("ignored CONTROL_STOP from inactive peer ip=10.77.0.3"));
    EXPECT_TRUE(log.contains("ip=10.77.0.3 quality_seq=10"));
}

}  // namespace
}  // namespace kavro::test
