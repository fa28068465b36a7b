#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "session/SessionFixture.h"

namespace kavro::test {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;

class SessionControllerCoreTest : public SessionFixture {};

TEST_F(SessionControllerCoreTest, ConnectDeliverAndFirstFrame) {
    const auto peer = discovered("ROVU-MAC-peer-CD34", peerAddress);
    linkUp({peer});
    ASSERT_EQ(state(), SessionState::peerFound);
    video->calls.clear();

    session->connectSelectedPeer();
    EXPECT_EQ(state(), SessionState::connectingController);
    EXPECT_EQ(role(), SessionRole::controller);
    EXPECT_EQ(generationValue(), 1u);
    EXPECT_EQ(message(), "Connecting to peer-ROVU-MAC-peer-CD34...");
    EXPECT_EQ(store->snapshot().network.control, ChannelState::connecting);
    EXPECT_EQ(store->snapshot().peer.ipAddress, std::optional<std::string>(peerAddress));
    EXPECT_TRUE(session->isRequestInProgress());
    // Every channel of an earlier session stops first, then the receiver listens on the link address.
    EXPECT_THAT(
        video->calls,
        ElementsAre("video.stop reason=switch to controller role",
                    "video.start role=CONTROLLER peer=10.77.0.2 local=10.77.0.1 port=6000 generation=1"));
    ASSERT_EQ(control->verbs(), std::vector<std::string>{"ROVU_CONTROL_REQUEST"});
    const auto& sent = control->sent[0];
    EXPECT_EQ(sent.peer, peerAddress);
    EXPECT_TRUE(sent.allowUDPFallback);
    const auto& carried = std::get<DiscoveryControlMessage::ControlRequest>(sent.message.payload);
    EXPECT_EQ(carried.identity, localIdentity);
    EXPECT_EQ(carried.videoRequest,
              (ControllerVideoRequest{0, 0, 30, 80000000, VideoQualityMode::standard, 1, true}));

    // A second press while the request is out only logs.
    session->connectSelectedPeer();
    EXPECT_EQ(control->sent.size(), 1u);
    EXPECT_TRUE(log.contains("connect ignored: request already in progress"));

    control->complete(0, FakeControlChannel::udp());
    EXPECT_EQ(state(), SessionState::connectingController);  // the result reaches the main thread later
    main->runPending();
    EXPECT_EQ(state(), SessionState::waitingFirstVideo);
    EXPECT_FALSE(session->isRequestInProgress());
    EXPECT_EQ(message(), "Control request sent via udpFallback. Waiting for first video frame.");
    EXPECT_EQ(store->snapshot().network.control, ChannelState::connected);
    EXPECT_EQ(store->snapshot().network.video, ChannelState::connecting);

    session->handleFirstVideoFrame(SessionGeneration(0));  // older generation
    EXPECT_EQ(state(), SessionState::waitingFirstVideo);
    session->handleFirstVideoFrame(generation());
    EXPECT_EQ(state(), SessionState::connectedController);
    EXPECT_EQ(message(), "Connected.");
    EXPECT_EQ(store->snapshot().video, VideoState::receiving);
    store->apply(RuntimeUpdate::message("later"));
    session->handleFirstVideoFrame(generation());
    EXPECT_EQ(message(), "later");

    EXPECT_EQ(log.messages("SESSION][START", "INFO"),
              std::vector<std::string>{"session_serial=1 role=CONTROLLER generation=1 peer=10.77.0.2"});
    EXPECT_TRUE(
        log.contains("selected peer id=ROVU-MAC-peer-CD34 name=peer-ROVU-MAC-peer-CD34 ip=10.77.0.2 "
                     "version=20260825.5 ports=discovery:38999,control:5003,video:6000,input:5000,"
                     "audio:7001,clipboard:5002"));
    EXPECT_TRUE(log.contains("generation=1 mode=native request=0x0 fps=30 bitrate=80000000"));
    EXPECT_TRUE(
        log.contains("control request delivered generation=1 peer=10.77.0.2 transport=udpFallback -> "
                     "waiting first video"));
    EXPECT_TRUE(log.contains("first video frame generation=1 -> connected controller"));
}

TEST_F(SessionControllerCoreTest, FirstFrameBeforeTheDeliveryIsConfirmed) {
    linkUp({discovered("ROVU-MAC-peer-CD34", peerAddress)});
    session->connectSelectedPeer();
    session->handleFirstVideoFrame(generation());
    EXPECT_EQ(state(), SessionState::connectedController);
    control->complete(0, FakeControlChannel::tcp());
    main->runPending();
    EXPECT_EQ(state(), SessionState::connectedController);
    EXPECT_EQ(message(), "Connected.");
    EXPECT_TRUE(log.contains(
        "control request delivered after first video generation=1 peer=10.77.0.2 transport=tcp"));
}

TEST_F(SessionControllerCoreTest, ConnectRefusals) {
    struct Case {
        const char* name;
        std::vector<DiscoveredPeerSnapshot> peers;
        std::optional<std::string> local;
        SessionState state;
        std::string message;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"no peer",
         {},
         localAddress,
         SessionState::discovering,
         "No Kavro peer selected.",
         "connect rejected: no selected peer inventory_count=0"},
        {"peer off the link",
         {discovered("ROVU-MAC-x", "192.168.1.5")},
         localAddress,
         SessionState::error,
         "Selected peer is not on the 10.* Kavro network.",
         "selected peer id=ROVU-MAC-x"},
        {"no link address",
         {discovered("ROVU-MAC-x", peerAddress)},
         std::nullopt,
         SessionState::error,
         "Kavro 10.* network interface is unavailable.",
         "selected peer id=ROVU-MAC-x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        store->setSnapshot(RuntimeSnapshot::initial());
        log.clear();
        linkUp(c.peers, c.local);
        video->calls.clear();
        session->connectSelectedPeer();
        EXPECT_EQ(state(), c.state);
        EXPECT_EQ(role(), SessionRole::none);
        EXPECT_EQ(message(), c.message);
        EXPECT_EQ(generationValue(), 0u);
        EXPECT_FALSE(session->isRequestInProgress());
        EXPECT_TRUE(video->calls.empty());
        EXPECT_TRUE(control->sent.empty());
        EXPECT_TRUE(log.contains(c.line));
    }
}

TEST_F(SessionControllerCoreTest, FailedControlRequestEndsInErrorAndAStaleResultChangesNothing) {
    linkUp({discovered("ROVU-MAC-peer-CD34", peerAddress)});
    session->connectSelectedPeer();
    control->complete(0, FakeControlChannel::failure());
    main->runPending();
    EXPECT_EQ(state(), SessionState::error);
    EXPECT_EQ(role(), SessionRole::none);
    EXPECT_EQ(generationValue(), 1u);
    EXPECT_EQ(message(), "Control request failed: TCP control send failed and UDP fallback is disabled");
    EXPECT_EQ(store->snapshot().network.control, ChannelState::error);
    EXPECT_EQ(session->activePeerIPAddress(), std::nullopt);
    EXPECT_FALSE(session->isRequestInProgress());
    EXPECT_EQ(log.messages("SESSION", "ERROR"),
              std::vector<std::string>{"control request failed generation=1 error=TCP control send failed "
                                       "and UDP fallback is disabled"});

    // A new connect (generation 2), then a disconnect (3): the result of 2 is stale.
    linkUp({discovered("ROVU-MAC-peer-CD34", peerAddress)});
    session->connectSelectedPeer();
    session->disconnect("local user", false, "test");
    ASSERT_EQ(generationValue(), 3u);
    const SessionState before = state();
    control->complete(1, FakeControlChannel::tcp());
    main->runPending();
    EXPECT_EQ(state(), before);
    EXPECT_TRUE(log.contains("stale control completion ignored generation=2"));
}

TEST_F(SessionControllerCoreTest, DisconnectSendsStopThenSettles) {
    const auto peer = discovered("ROVU-MAC-peer-CD34", peerAddress);
    connectAsController(peer);
    ASSERT_EQ(state(), SessionState::connectedController);
    video->calls.clear();
    main->manualClock().advance(12.5);

    session->disconnect("local user", true, "mainButtonPressed()");
    EXPECT_EQ(state(), SessionState::disconnecting);
    EXPECT_EQ(role(), SessionRole::controller);
    EXPECT_EQ(generationValue(), 2u);
    EXPECT_EQ(message(), "Disconnecting...");
    EXPECT_THAT(video->calls, ElementsAre("video.stop reason=session disconnect"));
    ASSERT_EQ(control->count("ROVU_CONTROL_STOP"), 1u);
    EXPECT_EQ(control->last("ROVU_CONTROL_STOP").peer, peerAddress);

    // A second disconnect while DISCONNECTING is ignored.
    session->disconnect("again", true, "test");
    EXPECT_EQ(generationValue(), 2u);
    EXPECT_EQ(control->count("ROVU_CONTROL_STOP"), 1u);

    control->complete(control->sent.size() - 1, FakeControlChannel::failure("connect failed"));
    main->runPending();
    EXPECT_EQ(state(), SessionState::peerFound);
    EXPECT_EQ(role(), SessionRole::none);
    EXPECT_EQ(message(), "Disconnected: local user");
    EXPECT_EQ(store->snapshot().peer, PeerSnapshot{});
    EXPECT_EQ(store->snapshot().network.control, ChannelState::disconnected);
    EXPECT_EQ(store->snapshot().network.video, ChannelState::disconnected);
    EXPECT_EQ(session->activePeerIPAddress(), std::nullopt);

    const auto begin = log.messages("DISCONNECT][BEGIN", "WARN");
    ASSERT_EQ(begin.size(), 1u);
    EXPECT_THAT(
        begin[0],
        HasSubstr("incident=1 session_serial=1 age=12.50s reason=local user source=mainButtonPressed() "
                  "at=SessionControllerCoreTest.cpp:"));
    EXPECT_THAT(begin[0],
                HasSubstr(" notify_peer=1 state=CONNECTED_CONTROLLER role=CONTROLLER generation=1 "
                          "peer=10.77.0.2 channels=ctl:connected,v:connected,i:disconnected,"
                          "a:disconnected,c:disconnected video_state=receiving frames=rx:0,dec:0,ren:0,"
                          "cap:0,enc:0,tx:0 fps=rx:0.0,dec:0.0,ren:0.0,cap:0.0,enc:0.0,tx:0.0 "
                          "stream=0x0 desktop=0x0 topology=1:0,0:1920x1080:1"));
    EXPECT_EQ(log.messages("DISCONNECT][IGNORED", "INFO").size(), 1u);
    EXPECT_TRUE(log.contains("CONTROL_STOP failed error=connect failed incident=1"));
    EXPECT_EQ(log.messages("DISCONNECT][COMPLETE", "INFO"),
              std::vector<std::string>{"incident=1 reason=local user generation=2 next=PEER_FOUND"});
}

TEST_F(SessionControllerCoreTest, DisconnectOutsideASessionIsIgnored) {
    linkUp({discovered("ROVU-MAC-peer-CD34", peerAddress)});
    session->disconnect("local user", true, "mainButtonPressed()");
    EXPECT_EQ(state(), SessionState::peerFound);
    EXPECT_EQ(generationValue(), 0u);
    EXPECT_TRUE(control->sent.empty());
    const auto ignored = log.messages("DISCONNECT][IGNORED", "INFO");
    ASSERT_EQ(ignored.size(), 1u);
    EXPECT_THAT(ignored[0], HasSubstr("reason=local user source=mainButtonPressed() at="));
    EXPECT_THAT(ignored[0], HasSubstr(" state=PEER_FOUND role=NONE"));
}

TEST_F(SessionControllerCoreTest, DisconnectChoosesTheNextIdleState) {
    struct Case {
        bool peerListed;
        DeviceState device;
        SessionState next;
    };
    const std::vector<Case> cases = {
        {true, DeviceState::waitingForDevice, SessionState::peerFound},
        {true, DeviceState::error, SessionState::peerFound},
        {false, DeviceState::ready, SessionState::discovering},
        {false, DeviceState::waitingForDevice, SessionState::idle},
        {false, DeviceState::removed, SessionState::idle},
        {false, DeviceState::error, SessionState::idle},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(rawString(c.next) + " " + rawString(c.device));
        store->setSnapshot(RuntimeSnapshot::initial());
        control->sent.clear();
        linkUp();
        // A controlled session; the inventory and device are then set as the case says.
        deliverRequest(identity("ROVU-MAC-peer-CD34"));
        store->mutate([&](RuntimeSnapshot& s) {
            s.discoveryInventory.peers.clear();
            if (c.peerListed) s.discoveryInventory.peers.push_back(discovered("ROVU-MAC-other", "10.77.0.5"));
            s.device = c.device;
        });
        control->sent.clear();
        session->disconnect("test", true, "test");
        EXPECT_EQ(control->count("ROVU_CONTROL_STOP"), 1u);
        control->complete(control->sent.size() - 1, FakeControlChannel::tcp());
        main->runPending();
        EXPECT_EQ(state(), c.next);
        EXPECT_EQ(role(), SessionRole::none);
    }
}

TEST_F(SessionControllerCoreTest, DisconnectWithoutANotifiablePeerCompletesAtOnce) {
    connectAsController(discovered("ROVU-MAC-peer-CD34", peerAddress));
    control->sent.clear();
    session->disconnect("sleep", false, "test");
    EXPECT_EQ(state(), SessionState::peerFound);
    EXPECT_TRUE(control->sent.empty());
}

TEST_F(SessionControllerCoreTest, ALateStopResultAfterANewConnectChangesNothing) {
    const auto peer = discovered("ROVU-MAC-peer-CD34", peerAddress);
    connectAsController(peer);
    session->disconnect("local user", true, "test");
    const size_t stopIndex = control->sent.size() - 1;
    // The user connects again before the stop was delivered (generation 3).
    store->apply(RuntimeUpdate::session(SessionState::peerFound, SessionRole::none));
    session->connectSelectedPeer();
    ASSERT_EQ(generationValue(), 3u);
    control->complete(stopIndex, FakeControlChannel::tcp());
    main->runPending();
    EXPECT_EQ(state(), SessionState::connectingController);
    EXPECT_EQ(session->activePeerIPAddress(), std::optional<std::string>(peerAddress));
    EXPECT_FALSE(log.contains("CONTROL_STOP sent"));
}

TEST_F(SessionControllerCoreTest, FirstFrameSentMakesTheControlledSideConnectedOnce) {
    linkUp();
    int connectedCalls = 0;
    session->setControlledConnectedHandler([&] { connectedCalls += 1; });
    deliverRequest(identity("ROVU-MAC-peer-CD34"));
    ASSERT_EQ(state(), SessionState::connectingControlled);
    session->handleFirstVideoFrameSent(SessionGeneration(generationValue() + 1));
    EXPECT_EQ(state(), SessionState::connectingControlled);
    session->handleFirstVideoFrameSent(generation());
    EXPECT_EQ(state(), SessionState::connectedControlled);
    EXPECT_EQ(store->snapshot().video, VideoState::sending);
    EXPECT_EQ(store->snapshot().network.video, ChannelState::connected);
    EXPECT_EQ(message(), "Remote controller connected.");
    session->handleFirstVideoFrameSent(generation());
    EXPECT_EQ(connectedCalls, 1);
    EXPECT_TRUE(log.contains("first controlled video frame generation=1 -> connected controlled"));
}

TEST_F(SessionControllerCoreTest, StopEndsActivityButKeepsTheState) {
    connectAsController(discovered("ROVU-MAC-peer-CD34", peerAddress));
    session->setDesiredVideoQuality(VideoQualityMode::ultra);
    ASSERT_TRUE(session->isQualitySwitchPending());
    video->calls.clear();
    session->stop();
    session->stop();
    EXPECT_EQ(control->stops, 1);
    EXPECT_EQ(control->visibilityPeers.back(), std::nullopt);
    EXPECT_FALSE(session->isQualitySwitchPending());
    EXPECT_THAT(video->calls, ElementsAre("video.stop reason=session controller stop"));
    EXPECT_EQ(state(), SessionState::connectedController);
    EXPECT_EQ(generationValue(), 1u);
    // A message after the stop is dropped with one line.
    deliverStop(identity("ROVU-MAC-peer-CD34"));
    EXPECT_TRUE(log.contains(
        "ignored late control after session stop ip=10.77.0.2 transport=tcp message=ROVU_CONTROL_STOP"));
    main->advance(10);
    EXPECT_EQ(state(), SessionState::connectedController);
}

TEST_F(SessionControllerCoreTest, ControlServiceMessagesReachTheControllerOnTheMainThread) {
    linkUp();
    ASSERT_TRUE(messageHandler);
    messageHandler(IncomingControlEnvelope{
        peerAddress,
        DiscoveryControlMessage{DiscoveryControlMessage::ControlRequest{identity("ROVU-MAC-p"), request()}}});
    EXPECT_EQ(state(), SessionState::discovering);
    main->runPending();
    EXPECT_EQ(state(), SessionState::connectingControlled);
    EXPECT_TRUE(log.contains("verb=CONTROL_REQUEST transport=tcp ip=10.77.0.2"));

    // The forwarder never keeps the controller alive.
    std::weak_ptr<SessionController> weak = session;
    session.reset();
    EXPECT_TRUE(weak.expired());
    messageHandler(IncomingControlEnvelope{
        peerAddress, DiscoveryControlMessage{DiscoveryControlMessage::Ping{identity("ROVU-MAC-p")}}});
    main->runPending();
}

}  // namespace
}  // namespace kavro::test
