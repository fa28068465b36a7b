#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "session/SessionFixture.h"

namespace kavro::test {
namespace {

class VideoReconnectTest : public SessionFixture {
  protected:
    void SetUp() override {
        SessionFixture::SetUp();
        connectAsController(discovered("ROVU-MAC-peer-A", peerAddress));
        control->sent.clear();
        log.clear();
    }
};

TEST_F(VideoReconnectTest, OutageGoesToReconnectingAndSendsThreeAttempts) {
    control->autoResult = FakeControlChannel::failure("connect failed errno=111 Connection refused");
    session->requestVideoReconnect(generation(), "2-second video timeout");
    EXPECT_EQ(state(), SessionState::reconnecting);
    EXPECT_EQ(role(), SessionRole::controller);
    EXPECT_EQ(store->snapshot().video, VideoState::waiting);
    EXPECT_EQ(store->snapshot().network.video, ChannelState::connecting);
    EXPECT_EQ(message(), "Remote video lost / requesting reconnect");
    EXPECT_EQ(control->sent.size(), 1u);
    main->runPending();
    main->advance(0.249);
    EXPECT_EQ(control->sent.size(), 1u);
    main->advance(0.001);
    EXPECT_EQ(control->sent.size(), 2u);
    main->advance(0.25);
    EXPECT_EQ(control->sent.size(), 3u);
    main->advance(5.0);
    EXPECT_EQ(control->sent.size(), 3u);
    EXPECT_EQ(state(), SessionState::reconnecting);
    for (const auto& entry : control->sent) {
        EXPECT_EQ(entry.peer, peerAddress);
        // The sequence is not increased: the peer sees a current request.
        EXPECT_EQ(std::get<DiscoveryControlMessage::ControlRequest>(entry.message.payload).videoRequest,
                  (ControllerVideoRequest{0, 0, 30, 80000000, VideoQualityMode::standard, 1, true}));
    }
    EXPECT_EQ(log.messages("SESSION", "WARN"),
              (std::vector<std::string>{
                  "video reconnect request generation=1 peer=10.77.0.2 reason=2-second video timeout",
                  "video reconnect CONTROL_REQUEST #1 failed=connect failed errno=111 Connection refused",
                  "video reconnect CONTROL_REQUEST #2 failed=connect failed errno=111 Connection refused",
                  "video reconnect CONTROL_REQUEST #3 failed=connect failed errno=111 Connection refused"}));

    // Frames return: the first of the generation connects again.
    session->handleFirstVideoFrame(generation());
    EXPECT_EQ(state(), SessionState::connectedController);
}

TEST_F(VideoReconnectTest, SuccessfulFirstAttemptStillSendsTheOthers) {
    control->autoResult = FakeControlChannel::tcp();
    session->requestVideoReconnect(generation(), "2-second video timeout");
    main->advance(1.0);
    EXPECT_EQ(control->sent.size(), 3u);
    EXPECT_EQ(log.count("video reconnect CONTROL_REQUEST #"), 3u);
    EXPECT_TRUE(log.contains("video reconnect CONTROL_REQUEST #3 transport=tcp"));
}

TEST_F(VideoReconnectTest, AGenerationChangeCutsTheSeries) {
    control->autoResult = FakeControlChannel::tcp();
    session->requestVideoReconnect(generation(), "2-second video timeout");
    main->advance(0.1);
    session->disconnect("local user", false, "test");
    const size_t sent = control->sent.size();
    main->advance(2.0);
    EXPECT_EQ(control->sent.size(), sent);
    EXPECT_EQ(state(), SessionState::peerFound);
    EXPECT_EQ(log.count("video reconnect CONTROL_REQUEST #"), 1u);
}

TEST_F(VideoReconnectTest, ACompletionOfAnOldGenerationEndsTheSeriesSilently) {
    session->requestVideoReconnect(generation(), "2-second video timeout");
    ASSERT_EQ(control->sent.size(), 1u);
    session->disconnect("local user", false, "test");
    control->complete(0, FakeControlChannel::failure());
    main->advance(2.0);
    EXPECT_EQ(control->sent.size(), 1u);
    EXPECT_FALSE(log.contains("#1 failed"));
}

TEST_F(VideoReconnectTest, GuardRefusesStaleGenerationsAndOtherRoles) {
    session->requestVideoReconnect(SessionGeneration(generationValue() + 1), "2-second video timeout");
    session->retryVideoControlRequest(SessionGeneration(0), "waiting first video frame");
    store->apply(RuntimeUpdate::session(SessionState::connectedControlled, SessionRole::controlled));
    session->requestVideoReconnect(generation(), "2-second video timeout");
    store->apply(RuntimeUpdate::session(SessionState::peerFound, SessionRole::none));
    session->retryVideoControlRequest(generation(), "waiting first video frame");
    main->advance(2.0);
    EXPECT_TRUE(control->sent.empty());
    EXPECT_EQ(state(), SessionState::peerFound);
}

TEST_F(VideoReconnectTest, ResendChangesNoState) {
    control->autoResult = FakeControlChannel::udp();
    session->retryVideoControlRequest(generation(), "waiting first video frame");
    main->runPending();
    EXPECT_EQ(state(), SessionState::connectedController);
    EXPECT_EQ(control->sent.size(), 1u);
    EXPECT_TRUE(log.contains(
        "video control retry transport=udpFallback generation=1 reason=waiting first video frame"));
    control->autoResult = FakeControlChannel::failure("refused");
    session->retryVideoControlRequest(generation(), "persistent video outage");
    main->runPending();
    EXPECT_TRUE(
        log.contains("video control retry failed generation=1 reason=persistent video outage error=refused"));
}

}  // namespace
}  // namespace kavro::test
