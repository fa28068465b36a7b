#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "session/SessionFixture.h"

namespace kavro::test {
namespace {

using Report = std::pair<VideoQualityMode, std::string>;

class VideoQualityTest : public SessionFixture {
  protected:
    void connect(bool mf444 = true) {
        connectAsController(discovered("ROVU-MAC-peer-A", peerAddress, mf444));
        qualityReports.clear();
        control->sent.clear();
        control->qualitySent.clear();
        log.clear();
    }
    std::vector<std::string> qualityLines(const std::string& tag) { return log.messages(tag); }
};

TEST_F(VideoQualityTest, ChoiceOutsideASessionIsRememberedAndCarriedOutAfterConnect) {
    linkUp({discovered("ROVU-MAC-peer-A", peerAddress)});
    session->setDesiredVideoQuality(VideoQualityMode::ultra);
    EXPECT_EQ(qualityReports,
              (std::vector<Report>{{VideoQualityMode::ultra, "连接成功后将尝试进入超清模式"}}));
    EXPECT_TRUE(control->qualitySent.empty());

    session->connectSelectedPeer();
    const auto& carried = std::get<DiscoveryControlMessage::ControlRequest>(control->sent[0].message.payload);
    EXPECT_EQ(carried.videoRequest.videoQuality, VideoQualityMode::ultra);
    EXPECT_EQ(carried.videoRequest.qualitySequence, 1u);
    control->complete(0, FakeControlChannel::tcp());
    main->runPending();
    // The switch starts by itself once the request is delivered.
    ASSERT_EQ(control->qualitySent.size(), 1u);
    EXPECT_EQ(control->qualitySent[0].sequence, 2u);
    EXPECT_EQ(control->qualitySent[0].quality, VideoQualityMode::ultra);
    EXPECT_TRUE(session->isQualitySwitchPending());
}

TEST_F(VideoQualityTest, PeerWithoutFourTileSupport) {
    // Before connecting: the wish is refused at connect time and the request carries standard.
    linkUp({discovered("ROVU-MAC-peer-A", peerAddress, false)});
    session->setDesiredVideoQuality(VideoQualityMode::ultra);
    qualityReports.clear();
    session->connectSelectedPeer();
    EXPECT_EQ(std::get<DiscoveryControlMessage::ControlRequest>(control->sent[0].message.payload)
                  .videoRequest.videoQuality,
              VideoQualityMode::standard);
    EXPECT_EQ(qualityReports, (std::vector<Report>{{VideoQualityMode::standard,
                                                    "超清模式切换失败，远端版本不支持，已回退默认画质"}}));
    control->complete(0, FakeControlChannel::tcp());
    main->runPending();
    session->handleFirstVideoFrame(generation());

    // During the session: refused locally, nothing sent, sequence unchanged.
    qualityReports.clear();
    const uint64_t sequence = session->qualitySequence();
    session->setDesiredVideoQuality(VideoQualityMode::ultra);
    EXPECT_EQ(session->qualitySequence(), sequence);
    EXPECT_TRUE(control->qualitySent.empty());
    EXPECT_EQ(session->desiredVideoQuality(), VideoQualityMode::standard);
    EXPECT_EQ(qualityReports, (std::vector<Report>{{VideoQualityMode::standard,
                                                    "超清模式切换失败，远端版本不支持，已回退默认画质"}}));
}

TEST_F(VideoQualityTest, ConfirmedByTheFirstFourTileFrame) {
    connect();
    session->setDesiredVideoQuality(VideoQualityMode::ultra);
    ASSERT_EQ(control->qualitySent.size(), 1u);
    const auto& quality =
        std::get<DiscoveryControlMessage::VideoQuality>(control->qualitySent[0].message.payload);
    EXPECT_EQ(quality,
              (DiscoveryControlMessage::VideoQuality{localIdentity, VideoQualityMode::ultra, 2, true}));
    // Each VIDEO_QUALITY is followed by a control request carrying the new quality.
    ASSERT_EQ(control->verbs(), std::vector<std::string>{"ROVU_CONTROL_REQUEST"});
    EXPECT_EQ(
        std::get<DiscoveryControlMessage::ControlRequest>(control->sent[0].message.payload).videoRequest,
        (ControllerVideoRequest{0, 0, 30, 80000000, VideoQualityMode::ultra, 2, true}));

    control->qualitySent[0].completion(true);
    main->advance(1.2);
    session->handleReceivedVideoCodec(VideoCodecMode::mjpeg444FourTile, 77, generation());
    EXPECT_FALSE(session->isQualitySwitchPending());
    main->advance(10);
    EXPECT_EQ(control->qualitySent.size(), 1u);
    EXPECT_EQ(qualityReports, (std::vector<Report>{{VideoQualityMode::ultra, "已进入超清模式"}}));
    EXPECT_EQ(qualityLines("VIDEO][QUALITY][TX"),
              std::vector<std::string>{"quality=1 quality_seq=2 attempt=1 result=confirmed"});
    EXPECT_EQ(qualityLines("VIDEO][QUALITY][ACTUAL_FRAME"),
              std::vector<std::string>{"old=H264 new=ULTRA frame=77 quality_seq=2"});
    EXPECT_EQ(qualityLines("VIDEO][QUALITY][SWITCH_COMPLETE"),
              std::vector<std::string>{"mode=1 quality_seq=2"});
    EXPECT_EQ(qualityLines("VIDEO][QUALITY][LOCAL"),
              std::vector<std::string>{"desired=1 actual=0 quality_seq=2"});
}

TEST_F(VideoQualityTest, UnansweredUltraRetriesThenFallsBack) {
    connect();
    control->autoQualityResult = ControlSocketError::message("video quality ACK timeout");
    session->setDesiredVideoQuality(VideoQualityMode::ultra);
    main->runPending();
    EXPECT_EQ(control->qualitySent.size(), 1u);
    main->advance(0.3);
    EXPECT_EQ(control->qualitySent.size(), 2u);
    main->advance(0.3);
    EXPECT_EQ(control->qualitySent.size(), 3u);
    main->advance(1.0);
    EXPECT_EQ(control->qualitySent.size(), 3u);
    EXPECT_EQ(control->count("ROVU_CONTROL_REQUEST"), 3u);

    control->autoQualityResult.reset();
    main->advance(3.5);  // the watchdog fires 5 s after the choice
    ASSERT_EQ(control->qualitySent.size(), 4u);
    EXPECT_EQ(control->qualitySent[3].quality, VideoQualityMode::standard);
    EXPECT_EQ(control->qualitySent[3].sequence, 3u);
    EXPECT_EQ(session->qualitySequence(), 3u);
    EXPECT_EQ(session->desiredVideoQuality(), VideoQualityMode::standard);
    EXPECT_EQ(qualityReports,
              (std::vector<Report>{{VideoQualityMode::standard, "超清模式切换失败，已回退默认画质"}}));
    EXPECT_EQ(log.messages("VIDEO][QUALITY][SWITCH_FAILED", "WARN"),
              std::vector<std::string>{"requested=ultra actual=0 fallback=standard repair_seq=3"});
    EXPECT_EQ(log.count("result=error:video quality ACK timeout"), 3u);
    // Still pending until a frame of the reverted codec arrives.
    EXPECT_TRUE(session->isQualitySwitchPending());
    session->handleReceivedVideoCodec(VideoCodecMode::h264, 9, generation());
    EXPECT_FALSE(session->isQualitySwitchPending());
    EXPECT_EQ(qualityReports.back(), (Report{VideoQualityMode::standard, "已退出超清模式"}));
}

TEST_F(VideoQualityTest, WatchdogOutcomes) {
    struct Case {
        VideoQualityMode requested;
        std::optional<VideoCodecMode> framesBefore;  // codec arriving before the choice
        Report report;
        std::string warning;
    };
    const std::vector<Case> cases = {
        {VideoQualityMode::standard,
         VideoCodecMode::mjpeg444FourTile,
         {VideoQualityMode::ultra, "退出超清模式失败，仍保持超清模式"},
         "requested=standard actual=1 keep=ultra"},
        {VideoQualityMode::ultra,
         VideoCodecMode::mjpeg444FourTile,
         {VideoQualityMode::ultra, "已进入超清模式"},
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.requested));
        store->setSnapshot(RuntimeSnapshot::initial());
        build();
        connect();
        // The peer is already sending four-tile frames, for a wish of the other side.
        session->setDesiredVideoQuality(c.requested == VideoQualityMode::ultra ? VideoQualityMode::standard
                                                                               : VideoQualityMode::ultra);
        if (c.framesBefore) session->handleReceivedVideoCodec(*c.framesBefore, 1, generation());
        qualityReports.clear();
        log.clear();
        session->setDesiredVideoQuality(c.requested);
        main->advance(5.0);
        EXPECT_EQ(qualityReports, std::vector<Report>{c.report});
        if (!c.warning.empty()) {
            EXPECT_EQ(log.messages("VIDEO][QUALITY][SWITCH_FAILED", "WARN"),
                      std::vector<std::string>{c.warning});
            EXPECT_EQ(session->desiredVideoQuality(), VideoQualityMode::ultra);
        }
    }
}

TEST_F(VideoQualityTest, StandardWhileH264FramesArriveCompletesWithTheNextFrame) {
    connect();
    session->setDesiredVideoQuality(VideoQualityMode::standard);
    EXPECT_TRUE(qualityReports.empty());
    session->handleReceivedVideoCodec(VideoCodecMode::h264, 5, generation());
    EXPECT_EQ(qualityReports, (std::vector<Report>{{VideoQualityMode::standard, "已退出超清模式"}}));
    EXPECT_TRUE(qualityLines("VIDEO][QUALITY][ACTUAL_FRAME").empty());
}

TEST_F(VideoQualityTest, ANewerChoiceDropsTheOlderRetriesAndWatchdog) {
    connect();
    session->setDesiredVideoQuality(VideoQualityMode::ultra);     // sequence 2
    session->setDesiredVideoQuality(VideoQualityMode::standard);  // sequence 3
    ASSERT_EQ(control->qualitySent.size(), 2u);
    control->qualitySent[0].completion(false);  // unconfirmed: would retry, but the sequence is old
    control->qualitySent[1].completion(true);
    main->advance(1.0);
    EXPECT_EQ(control->qualitySent.size(), 2u);
    EXPECT_EQ(qualityLines("VIDEO][QUALITY][TX"),
              std::vector<std::string>{"quality=0 quality_seq=3 attempt=1 result=confirmed"});
    main->advance(5.0);
    EXPECT_EQ(qualityReports, (std::vector<Report>{{VideoQualityMode::standard, "已退出超清模式"}}));
}

TEST_F(VideoQualityTest, FramesOfAnotherGenerationOrRoleChangeNothing) {
    connect();
    session->setDesiredVideoQuality(VideoQualityMode::ultra);
    session->handleReceivedVideoCodec(VideoCodecMode::mjpeg444FourTile, 1,
                                      SessionGeneration(generationValue() + 1));
    store->apply(RuntimeUpdate::session(SessionState::connectedControlled, SessionRole::controlled));
    session->handleReceivedVideoCodec(VideoCodecMode::mjpeg444FourTile, 2, generation());
    EXPECT_EQ(session->actualVideoCodec(), VideoCodecMode::h264);
    EXPECT_TRUE(session->isQualitySwitchPending());
}

TEST_F(VideoQualityTest, DisconnectResetsTheCodecAndTheSwitch) {
    connect();
    session->setDesiredVideoQuality(VideoQualityMode::ultra);
    session->handleReceivedVideoCodec(VideoCodecMode::mjpeg444FourTile, 1, generation());
    session->setDesiredVideoQuality(VideoQualityMode::standard);
    session->disconnect("test", false, "test");
    EXPECT_EQ(session->actualVideoCodec(), VideoCodecMode::h264);
    EXPECT_FALSE(session->isQualitySwitchPending());
    EXPECT_EQ(session->desiredVideoQuality(), VideoQualityMode::standard);
    qualityReports.clear();
    main->advance(6.0);
    EXPECT_TRUE(qualityReports.empty());
}

// The controlled side's reaction to VIDEO_QUALITY.
TEST_F(VideoQualityTest, ReceivedQualityRequests) {
    const PeerIdentity peerA = identity("ROVU-MAC-peer-A");
    linkUp();
    deliverRequest(peerA, peerAddress, request(VideoQualityMode::standard, 6));
    session->handleFirstVideoFrameSent(generation());
    struct Step {
        uint64_t sequence;
        VideoQualityMode quality;
        std::string source;
        std::string line;
        bool rebuilt;
        uint64_t storedSequence;
    };
    const std::vector<Step> steps = {
        {0, VideoQualityMode::ultra, peerAddress, "RX_IGNORED] [bg] ip=10.77.0.2 quality_seq=0", false, 6},
        {5, VideoQualityMode::ultra, peerAddress, "quality_seq=5 current=6", false, 6},
        {6, VideoQualityMode::ultra, peerAddress, "old=0 new=1 quality_seq=6 action=rebuild-video-only", true,
         6},
        {7, VideoQualityMode::ultra, peerAddress, "", false, 7},
        {8, VideoQualityMode::standard, "10.77.0.3", "ip=10.77.0.3 quality_seq=8", false, 7},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.sequence);
        controlledVideo->calls.clear();
        log.clear();
        deliver(DiscoveryControlMessage{DiscoveryControlMessage::VideoQuality{peerA, step.quality,
                                                                              step.sequence, true}},
                step.source);
        EXPECT_EQ(controlledVideo->calls.size(), step.rebuilt ? 1u : 0u);
        if (!step.line.empty()) {
            EXPECT_TRUE(log.contains(step.line)) << testing::PrintToString(log.lines());
        }
        EXPECT_EQ(session->remoteControllerVideoRequest().qualitySequence, step.storedSequence);
    }
    EXPECT_EQ(session->remoteControllerVideoRequest().videoQuality, VideoQualityMode::ultra);
}

}  // namespace
}  // namespace kavro::test
