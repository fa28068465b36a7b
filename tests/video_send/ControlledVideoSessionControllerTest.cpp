// The controlled video controller on recording fakes and virtual time: the
// start order of sender, capture and encoder, stale epochs, the status steps,
// reconnect back-off, the login-window watchdog and fallback, topology
// confirmation, the HDR guard paths and the restart-acceptance check.
#include <gtest/gtest.h>

#include <cerrno>

#include "support/LogCapture.h"
#include "support/ManualExecutor.h"
#include "support/fakes/FakeCapturePlatform.h"
#include "support/fakes/FakeVideoPipeline.h"
#include "video_send/ControlledVideoSessionController.h"

namespace kavro::test {
namespace {

using SenderKind = VideoSenderEvent::Kind;

constexpr const char* peer = "10.77.0.2";
constexpr const char* local = "10.77.0.1";

class ControlledVideoTest : public ::testing::Test {
  protected:
    void SetUp() override {
        journal = std::make_shared<CallJournal>();
        capture = std::make_shared<FakeCaptureSource>(journal, "capture");
        login = std::make_shared<FakeCaptureSource>(journal, "login");
        encoder = std::make_shared<FakeH264FrameEncoder>(journal);
        ultra = std::make_shared<FakeFourTileFrameEncoder>(journal);
        sender = std::make_shared<FakeVideoFrameSender>(journal);
        setSession(7);
        ControlledVideoSessionController::Services services;
        services.captureService = capture;
        services.loginSnapshotCaptureService = login;
        services.encoder = encoder;
        services.mf444Encoder = ultra;
        services.sender = sender;
        services.metrics = std::make_shared<VideoSendMetricsAccumulator>(main->clock());
        services.processRole = [this] { return role; };
        controller = ControlledVideoSessionController::create(store,
                                                              {.displays = platform.displays,
                                                               .displayHDR = platform.hdr,
                                                               .screenCapture = platform.capture,
                                                               .screenLock = platform.lock},
                                                              services);
        controller->firstFrameHandler = [this](SessionGeneration g) { firstFrames.push_back(g.rawValue); };
        subscription = store->snapshotChanged().subscribe([this](const RuntimeSnapshot& s) {
            if (messages.empty() || messages.back() != s.message) messages.push_back(s.message);
        });
    }

    void setSession(uint64_t generation) {
        store->mutate([&](RuntimeSnapshot& s) {
            s.generation = SessionGeneration(generation);
            s.role = SessionRole::controlled;
            s.session = SessionState::connectedControlled;
            s.peer.name = "studio-pc";
        });
    }

    ControllerVideoRequest request(VideoQualityMode quality = VideoQualityMode::standard, bool mf444 = true) {
        ControllerVideoRequest r;
        r.width = 0;
        r.height = 0;
        r.fps = 30;
        r.bitrate = 80000000;
        r.videoQuality = quality;
        r.controllerSupportsMF444 = mf444;
        return r;
    }

    void start(ControllerVideoRequest r) {
        controller->start(peer, local, 6000, r, SessionGeneration(7));
        main->runPending();
    }
    void start() { start(request()); }

    // Sender connected, capture prepared and started, encoder configured.
    void runToCapturing() {
        start();
        sender->emit(SenderKind::connecting);
        sender->emit(SenderKind::connected);
        main->runPending();
        capture->emit(ScreenCaptureEvent::prepared(1920, 1080, 1920, 1080));
        capture->emit(ScreenCaptureEvent::started());
        main->runPending();
        encoder->emit(VideoEncoderEvent::configured(1920, 1080, 30, 25000000));
        main->runPending();
    }

    void firstFrame() {
        sender->emit(SenderKind::firstFrameSent);
        main->runPending();
    }

    size_t senderStarts() const { return journal->count("sender.start"); }

    ScopedManualMainExecutor main;
    FakeCapturePlatform platform;
    LogCapture log{true};
    std::shared_ptr<RuntimeStore> store = std::make_shared<RuntimeStore>();
    ProcessRole role = ProcessRole::sessionServer;
    std::shared_ptr<CallJournal> journal;
    std::shared_ptr<FakeCaptureSource> capture, login;
    std::shared_ptr<FakeH264FrameEncoder> encoder;
    std::shared_ptr<FakeFourTileFrameEncoder> ultra;
    std::shared_ptr<FakeVideoFrameSender> sender;
    std::shared_ptr<ControlledVideoSessionController> controller;
    std::vector<uint64_t> firstFrames;
    std::vector<std::string> messages;
    Subscription subscription;
};

TEST_F(ControlledVideoTest, PipelineStartsSenderThenCaptureThenEncoderAndReportsEachStatusStep) {
    start();
    EXPECT_EQ(journal->matching("sender.start").size(), 1u);
    EXPECT_TRUE(journal->matching("capture.start").empty()) << "capture waits for the sender";
    EXPECT_EQ(sender->configuration, (VideoSenderConfiguration{local, peer, 6000, SessionGeneration(7)}));

    sender->emit(SenderKind::connecting);
    sender->emit(SenderKind::connected);
    main->runPending();
    ASSERT_EQ(capture->starts, 1);
    EXPECT_TRUE(journal->matching("h264.configure").empty()) << "the encoder waits for the stream size";
    EXPECT_EQ(capture->configuration.fps, 30);
    EXPECT_EQ(capture->configuration.codec, VideoCodecMode::h264);

    capture->emit(ScreenCaptureEvent::prepared(2560, 1440, 5120, 2880));
    main->runPending();
    ASSERT_EQ(journal->count("h264.configure"), 1u);
    EXPECT_EQ(journal->count("ultra.stop") >= 1, true);
    EXPECT_EQ(encoder->configuration.width, 2560);
    EXPECT_EQ(encoder->configuration.height, 1440);
    EXPECT_EQ(encoder->configuration.bitrate, 80000000);  // requested 80M on 1440p
    EXPECT_EQ(encoder->configuration.inputPixelFormat, pixelFormat420f);
    EXPECT_EQ(encoder->configuration.desktopWidth, 5120);

    // Frames flow capture → encoder → sender on the services' queues.
    capture->frame(PixelBuffer::make(PixelFormat::nv12, 16, 16));
    ASSERT_EQ(encoder->submitted.size(), 1u);
    EncodedH264Frame encoded;
    encoded.annexB = Bytes(100, 1);
    encoded.generation = SessionGeneration(7);
    encoder->frameHandler(encoded);
    EXPECT_EQ(sender->sentFrames, 1);

    firstFrame();
    EXPECT_EQ(firstFrames, std::vector<uint64_t>{7});
    EXPECT_EQ(store->snapshot().video, VideoState::sending);
    EXPECT_EQ(store->snapshot().network.video, ChannelState::connected);
    const std::vector<std::string> expected = {
        "Checking this computer's display HDR state...",
        "Connecting this computer's video sender to studio-pc...",
        "Connecting to the video receiver of studio-pc...",
        "Video receiver of studio-pc connected; starting this computer's capture.",
        "Sending this computer's desktop video."};
    EXPECT_EQ(std::vector<std::string>(messages.end() - 5, messages.end()), expected);

    // Stop: sources first, then encoders, then the sender; metrics back to their initial value.
    journal->clear();
    controller->stop(true);
    EXPECT_EQ(journal->entries, (std::vector<std::string>{"capture.stop", "login.stop", "h264.stop",
                                                          "ultra.stop", "sender.stop"}));
    EXPECT_EQ(store->snapshot().videoMetrics, VideoMetricsSnapshot{});
}

TEST_F(ControlledVideoTest, StartParametersFollowTheRequest) {
    struct Case {
        int64_t fps;
        VideoQualityMode quality;
        bool mf444;
        ProcessRole role;
        int64_t expectedFPS;
        VideoCodecMode expectedCodec;
    };
    const Case cases[] = {
        {0, VideoQualityMode::standard, true, ProcessRole::sessionServer, 30, VideoCodecMode::h264},
        {60, VideoQualityMode::standard, true, ProcessRole::sessionServer, 30, VideoCodecMode::h264},
        {-1, VideoQualityMode::standard, true, ProcessRole::sessionServer, 30, VideoCodecMode::h264},
        {29, VideoQualityMode::ultra, true, ProcessRole::sessionServer, 29, VideoCodecMode::mjpeg444FourTile},
        {1, VideoQualityMode::ultra, false, ProcessRole::sessionServer, 1, VideoCodecMode::h264},
        {30, VideoQualityMode::ultra, true, ProcessRole::loginWindowHelper, 30, VideoCodecMode::h264},
    };
    for (const auto& c : cases) {
        role = c.role;
        auto r = request(c.quality, c.mf444);
        r.fps = c.fps;
        start(r);
        EXPECT_EQ(controller->effectiveFPS(), c.expectedFPS) << c.fps;
        EXPECT_EQ(controller->activeCodec(), c.expectedCodec) << c.fps;
    }
    EXPECT_TRUE(log.contains("backend=ScreenCaptureKit codec=H264 reason=loginwindow-fallback-compatible"));

    // The four-tile pipeline configures its encoder at once.
    role = ProcessRole::sessionServer;
    start(request(VideoQualityMode::ultra, true));
    sender->emit(SenderKind::connected);
    main->runPending();
    capture->emit(ScreenCaptureEvent::prepared(1920, 1080, 1920, 1080));
    main->runPending();
    EXPECT_EQ(journal->count("ultra.configure"), 1u);
    EXPECT_TRUE(log.contains("pipeline ready generation=7 size=1920x1080 fps=30"));
}

TEST_F(ControlledVideoTest, BitRatePolicy) {
    struct Case {
        int64_t requested, width, height, expected;
    };
    const Case cases[] = {{0, 1920, 1080, 25000000},        {30000000, 1920, 1080, 30000000},
                          {30000000, 2560, 1440, 40000000}, {120000000, 640, 480, 80000000},
                          {10000000, 3840, 2160, 80000000}, {-5, 1, 1, 25000000}};
    for (const auto& c : cases) {
        EXPECT_EQ(ControlledVideoSessionController::selectedVideoBitrate(c.requested, c.width, c.height),
                  c.expected)
            << c.requested << " " << c.width << "x" << c.height;
    }
}

TEST_F(ControlledVideoTest, StaleEpochAndGenerationEventsAreDroppedAndLogged) {
    start();
    auto oldSenderHandler = sender->eventHandler;
    start();  // same generation again: a new epoch
    ASSERT_EQ(controller->pipelineEpoch(), 2u);
    oldSenderHandler(VideoSenderEvent{SenderKind::connected, {}}, SessionGeneration(7));
    main->runPending();
    EXPECT_EQ(capture->starts, 0);
    EXPECT_TRUE(log.contains("ignored stale sender event generation=7 event_epoch=1 active_epoch=2"));

    sender->emit(SenderKind::connected);
    main->runPending();
    ASSERT_EQ(capture->starts, 1);
    auto frames = capture->frameHandler;
    start();  // frames of the old pipeline no longer reach the encoder
    frames(CapturedScreenFrame{
        PixelBuffer::make(PixelFormat::nv12, 8, 8), {}, {}, 8, 8, 8, 8, SessionGeneration(7), false});
    EXPECT_TRUE(encoder->submitted.empty());

    // The session moved on: the current epoch's event is dropped too.
    setSession(8);
    sender->emit(SenderKind::connected);
    main->runPending();
    EXPECT_EQ(capture->starts, 1);
}

TEST_F(ControlledVideoTest, ReconnectBacksOffUntilAFrameIsSent) {
    runToCapturing();
    const double delays[] = {0.3, 0.75, 1.5, 3.0, 3.0};
    for (double delay : delays) {
        const size_t before = senderStarts();
        sender->emit(SenderKind::error, "connect failed");
        main->runPending();
        EXPECT_TRUE(controller->pipelineSuspended());
        main->advance(delay - 0.001);
        EXPECT_EQ(senderStarts(), before) << delay;
        main->advance(0.001);
        EXPECT_EQ(senderStarts(), before + 1) << delay;
    }
    EXPECT_TRUE(log.contains("attempt=5 delay_ms=3000 reason=connect failed"));

    sender->emit(SenderKind::connected);
    main->runPending();
    firstFrame();
    EXPECT_EQ(controller->reconnectAttempt(), 0);
    EXPECT_EQ(firstFrames.size(), 1u);
    const size_t before = senderStarts();
    sender->emit(SenderKind::peerClosed);
    main->runPending();
    EXPECT_EQ(store->snapshot().message,
              "Video receiver of studio-pc disconnected; reconnecting video automatically.");
    main->advance(0.3);
    EXPECT_EQ(senderStarts(), before + 1);
}

TEST_F(ControlledVideoTest, NetworkLevelSenderErrorsProtectThePendingReconnect) {
    struct Case {
        std::string message;
        bool protects;
    };
    const Case cases[] = {{"connect failed: No Route To Host", true},
                          {"NETWORK IS UNREACHABLE", true},
                          {"connect failed errno=" + std::to_string(EHOSTUNREACH) + " x", true},
                          {"connect failed errno=" + std::to_string(ENETUNREACH), true},
                          {"connect failed errno=" + std::to_string(EHOSTUNREACH) + "0", false},
                          {"connection refused", false}};
    for (const auto& c : cases) {
        runToCapturing();
        sender->emit(SenderKind::error, c.message);
        main->runPending();
        EXPECT_EQ(controller->protectsAutomaticRecovery(), c.protects) << c.message;
        EXPECT_EQ(controller->acceptsRestartRequest(SessionGeneration(7)), !c.protects) << c.message;
    }
}

TEST_F(ControlledVideoTest, EncoderErrorSuspendsWithoutReconnect) {
    runToCapturing();
    encoder->emit(VideoEncoderEvent::error("encoder session failed"));
    main->runPending();
    EXPECT_TRUE(controller->pipelineSuspended());
    EXPECT_FALSE(controller->hasPendingReconnect());
    EXPECT_EQ(store->snapshot().message, "encoder session failed");
    EXPECT_TRUE(controller->acceptsRestartRequest(SessionGeneration(7)));
    const size_t before = senderStarts();
    main->advance(10);
    EXPECT_EQ(senderStarts(), before);
}

TEST_F(ControlledVideoTest, CaptureErrorSuspendsAndReconnects) {
    runToCapturing();
    capture->emit(ScreenCaptureEvent::error("ScreenCaptureKit stopped: gone"));
    main->runPending();
    EXPECT_TRUE(controller->pipelineSuspended());
    EXPECT_TRUE(controller->protectsAutomaticRecovery());
    EXPECT_TRUE(log.contains("reason=capture source: ScreenCaptureKit stopped: gone"));
    main->advance(0.3);
    EXPECT_FALSE(controller->pipelineSuspended());
}

TEST_F(ControlledVideoTest, LoginWindowFallsBackToSnapshotsAndWatchesForTheFirstFrame) {
    role = ProcessRole::loginWindowHelper;
    start();
    sender->emit(SenderKind::connected);
    main->runPending();
    EXPECT_EQ(capture->starts, 1);
    main->advance(1.5);  // no first frame: the snapshot source takes over
    EXPECT_EQ(login->starts, 1);
    EXPECT_TRUE(log.contains(
        "action=switch from=ScreenCaptureKit to=LoginWindowSnapshot reason=capture0-first0-timeout"));

    // Watchdog (armed at connect, 4000 ms): two rebuilds, then the third timeout restarts the video.
    main->advance(2.5);
    EXPECT_EQ(login->starts, 2);
    EXPECT_TRUE(log.contains("action=rebuild-login-snapshot restart=1/2"));
    main->advance(4.0);
    EXPECT_EQ(login->starts, 3);
    EXPECT_TRUE(log.contains("restart=2/2"));
    main->advance(4.0);
    EXPECT_TRUE(controller->pipelineSuspended());
    EXPECT_TRUE(controller->hasPendingReconnect());
    EXPECT_EQ(store->snapshot().message,
              "LoginWindow video first frame timeout; restarting video automatically.");

    // The reconnect starts the snapshot source directly; the watchdog now waits 5000 ms.
    main->advance(0.3);
    sender->emit(SenderKind::connected);
    main->runPending();
    EXPECT_EQ(login->starts, 4);
    EXPECT_TRUE(log.contains("timeout_ms=5000 reconnect_attempt=1"));
}

TEST_F(ControlledVideoTest, LoginWindowWithoutDisplayKeepsWaiting) {
    role = ProcessRole::loginWindowGraphicsOwner;
    start();
    platform.displays->setDisplays({});
    capture->configuration = {};
    sender->emit(SenderKind::connected);
    main->runPending();
    for (int i = 0; i < 3; ++i) main->advance(4.0);
    EXPECT_FALSE(controller->pipelineSuspended());
    EXPECT_EQ(log.messages("STARTUP][LOGINWINDOW][DISPLAY_WAIT", "WARN").size(), 3u);
    EXPECT_FALSE(controller->acceptsRestartRequest(SessionGeneration(7)));
}

TEST_F(ControlledVideoTest, TopologyChangeNeedsFourEqualSamples) {
    runToCapturing();
    const auto baseline = controller->topologyFingerprint();
    ASSERT_TRUE(baseline.has_value());
    EXPECT_EQ(baseline->description(), "1:0,0:1920x1080:1");

    // A flicker: three differing samples, then the old layout again.
    platform.displays->setSingleDisplay(1, 2560, 1440);
    main->advance(1.5);
    platform.displays->setSingleDisplay(1, 1920, 1080);
    main->advance(0.5);
    EXPECT_TRUE(
        log.contains("baseline-restored candidate=1:0,0:2560x1440:1 samples=3 action=ignore-transient"));

    // An empty sample resets the count.
    platform.displays->setSingleDisplay(1, 2560, 1440);
    main->advance(1.0);
    platform.displays->setDisplays({});
    main->advance(0.5);
    EXPECT_TRUE(log.contains("sample=empty candidate_count=2 action=ignore-transient"));

    const size_t before = senderStarts();
    platform.displays->setSingleDisplay(1, 2560, 1440);
    main->advance(1.5);
    EXPECT_EQ(senderStarts(), before);
    main->advance(0.5);
    EXPECT_TRUE(log.contains("confirmed generation=7 old=1:0,0:1920x1080:1 new=1:0,0:2560x1440:1"));
    EXPECT_EQ(senderStarts(), before + 1) << "a full restart";
    EXPECT_EQ(controller->topologyFingerprint()->description(), "1:0,0:2560x1440:1");
    main->advance(5);
    EXPECT_EQ(senderStarts(), before + 1) << "exactly once";
}

TEST_F(ControlledVideoTest, PermissionIsRequestedOncePerProcess) {
    platform.capture->accessGranted = false;
    start();
    EXPECT_TRUE(controller->pipelineSuspended());
    EXPECT_EQ(store->snapshot().permission, PermissionState::denied);
    EXPECT_EQ(store->snapshot().video, VideoState::error);
    EXPECT_EQ(
        store->snapshot().message,
        "Screen Recording permission is required: Kavro cannot reach this session's X display. Start Kavro "
        "inside the X11 desktop session.");
    EXPECT_EQ(senderStarts(), 0u);
    start();
    EXPECT_EQ(platform.capture->requestCount, 1);
}

// A desktop that grants the capture in its own dialog (a Wayland desktop's portal) says when the
// person answered: the pipeline that waited for the grant starts then, with no new request of the
// peer's. A share that ends under a running pipeline is waited for in the same way, the desktop
// asked once more, instead of reconnecting into a capture that cannot start.
TEST_F(ControlledVideoTest, ADialogsGrantStartsThePipelineThatWaitedForIt) {
    platform.capture->asksInDialogBox = true;
    struct Case {
        const char* name;
        bool runningWhenLost;  // the grant is lost under a running pipeline, else missing at the start
    };
    for (const Case c : {Case{"missing at the start", false}, Case{"lost while sending", true}}) {
        SCOPED_TRACE(c.name);
        controller->stop(true);
        journal->clear();
        const int requestsBefore = platform.capture->requestCount;
        if (c.runningWhenLost) {
            platform.capture->accessGranted = true;
            runToCapturing();
            firstFrame();
            platform.capture->accessGranted = false;
            capture->emit(
                ScreenCaptureEvent::error("ScreenCaptureKit stopped: the desktop portal went away"));
            main->runPending();
        } else {
            platform.capture->accessGranted = false;
            start();
        }
        EXPECT_TRUE(controller->waitingForCaptureGrant());
        EXPECT_EQ(platform.capture->requestCount, requestsBefore + 1) << "the desktop is asked";
        EXPECT_EQ(store->snapshot().permission, PermissionState::denied);
        EXPECT_EQ(store->snapshot().video, VideoState::error);
        EXPECT_EQ(store->snapshot().network.video, ChannelState::error);
        EXPECT_NE(store->snapshot().message.find("the desktop's screen sharing dialog"), std::string::npos)
            << store->snapshot().message;
        // No reconnect into a capture that cannot start: the peer's video stays down, not coming and going.
        const size_t startsWaiting = senderStarts();
        main->advance(10);
        EXPECT_EQ(senderStarts(), startsWaiting);
        EXPECT_FALSE(controller->hasPendingReconnect());
        // A change that grants nothing starts nothing.
        platform.capture->changeAccess(false);
        main->runPending();
        EXPECT_EQ(senderStarts(), startsWaiting);

        // The person shares: the same pipeline (generation and epoch) begins at once.
        const uint64_t epoch = controller->pipelineEpoch();
        platform.capture->changeAccess(true);
        main->runPending();
        EXPECT_FALSE(controller->waitingForCaptureGrant());
        EXPECT_EQ(store->snapshot().permission, PermissionState::granted);
        EXPECT_EQ(senderStarts(), startsWaiting + 1);
        EXPECT_EQ(controller->pipelineEpoch(), epoch);
        sender->emit(SenderKind::connected);
        main->runPending();
        capture->emit(ScreenCaptureEvent::prepared(1920, 1080, 1920, 1080));
        main->runPending();
        const size_t framesBefore = firstFrames.size();
        firstFrame();
        EXPECT_EQ(firstFrames.size(), framesBefore + 1);
        EXPECT_EQ(store->snapshot().video, VideoState::sending);
    }
    // Where the session itself grants (an X display) a lost capture reconnects as before.
    platform.capture->asksInDialogBox = false;
    platform.capture->accessGranted = true;
    controller->stop(true);
    runToCapturing();
    platform.capture->accessGranted = false;
    capture->emit(ScreenCaptureEvent::error("ScreenCaptureKit stopped: gone"));
    main->runPending();
    EXPECT_FALSE(controller->waitingForCaptureGrant());
    EXPECT_TRUE(controller->hasPendingReconnect());
}

TEST_F(ControlledVideoTest, StartGuardWaitsForManualSDR) {
    platform.hdr->probes = {FakeDisplayHDRServices::hdr()};
    start();
    EXPECT_TRUE(controller->pipelineSuspended());
    EXPECT_EQ(store->snapshot().message, hdrBlockedMessage);
    EXPECT_EQ(senderStarts(), 0u);
    main->advance(3);
    EXPECT_EQ(senderStarts(), 0u);
    platform.hdr->probes = {FakeDisplayHDRServices::sdr()};
    main->advance(1);
    EXPECT_EQ(senderStarts(), 1u);
    EXPECT_TRUE(log.contains("action=manual-sdr-confirmed"));
}

TEST_F(ControlledVideoTest, MidSessionHDRFailureWaitsForSDRInsteadOfStayingSuspended) {
    runToCapturing();
    firstFrame();
    platform.hdr->probes = {FakeDisplayHDRServices::hdr()};
    main->advance(0.5);  // the topology tick finds HDR, the guard cannot switch it off
    EXPECT_TRUE(controller->pipelineSuspended());
    EXPECT_EQ(store->snapshot().message, hdrBlockedMessage);
    EXPECT_FALSE(controller->acceptsRestartRequest(SessionGeneration(7)));
    const size_t before = senderStarts();
    platform.hdr->probes = {FakeDisplayHDRServices::sdr()};
    main->advance(1.0);
    EXPECT_FALSE(controller->pipelineSuspended());
    EXPECT_FALSE(controller->hdrGuardInProgress());
    EXPECT_EQ(senderStarts(), before + 1) << "video comes back";
}

TEST_F(ControlledVideoTest, SourceBufferHDRRestartsCaptureOnceAfterTheGuardSaysSDR) {
    runToCapturing();
    capture->emit(ScreenCaptureEvent::hdrDetected("transfer=SMPTE_ST_2084_PQ primaries=ITU_R_2020"));
    main->runPending();
    EXPECT_EQ(capture->starts, 2) << "capture restarted after the guard";
    EXPECT_EQ(journal->count("h264.keyframe"), 1u);
    capture->emit(ScreenCaptureEvent::hdrDetected("transfer=SMPTE_ST_2084_PQ primaries=ITU_R_2020"));
    main->runPending();
    main->advance(5);
    EXPECT_EQ(capture->starts, 2) << "no restart loop";
    EXPECT_TRUE(log.contains("action=keep-capture-after-sdr-guard"));
}

TEST_F(ControlledVideoTest, VisibilitySequencesAndHiddenNeverStopsCapture) {
    runToCapturing();
    controller->applyControllerVisibility(false, 7, SessionGeneration(7));
    controller->applyControllerVisibility(false, 5, SessionGeneration(7));
    controller->applyControllerVisibility(true, 7, SessionGeneration(7));
    EXPECT_EQ(journal->matching("capture.visibility"),
              std::vector<std::string>{"capture.visibility hidden=0 seq=7"});
    EXPECT_TRUE(log.contains("stale generation=7 requested_hidden=0 view_seq=5 last_seq=7 action=ignore"));
    EXPECT_EQ(journal->count("capture.stop"), 1u) << "only the stop before the start";
}

TEST_F(ControlledVideoTest, RestartAcceptanceFollowsStartUpTimes) {
    start();
    EXPECT_FALSE(controller->acceptsRestartRequest(SessionGeneration(7)));
    main->advance(0.149);
    EXPECT_FALSE(controller->acceptsRestartRequest(SessionGeneration(7)));
    main->advance(0.002);
    EXPECT_TRUE(controller->acceptsRestartRequest(SessionGeneration(7)));
    EXPECT_FALSE(controller->acceptsRestartRequest(SessionGeneration(8)));

    runToCapturing();
    main->advance(4);
    EXPECT_FALSE(controller->acceptsRestartRequest(SessionGeneration(7)));
    main->advance(1);
    EXPECT_TRUE(controller->acceptsRestartRequest(SessionGeneration(7)));
    firstFrame();
    EXPECT_TRUE(controller->acceptsRestartRequest(SessionGeneration(7)));
}

TEST_F(ControlledVideoTest, TraceBurstsAndSummary) {
    start();
    const double startDeadline = controller->diagnosticTraceDeadlineUptime();
    main->advance(2);
    controller->armDiagnosticTrace("first-frame", 12);
    EXPECT_EQ(controller->diagnosticTraceDeadlineUptime(), startDeadline);
    EXPECT_EQ(controller->diagnosticTraceReason(), "first-frame");

    const auto summary = controller->diagnosticSummary(SessionGeneration(7));
    EXPECT_NE(
        summary.find("generation=7 active_generation=7 epoch=1 trace_reason=first-frame "
                     "session=CONNECTED_CONTROLLED role=CONTROLLED video_channel=connecting peer=10.77.0.2 "
                     "local=10.77.0.1 port=6000 request=0x0@30 bitrate=80000000 age_ms=2000 "
                     "first_frame_age_ms=-1 flags=sender:0,capture:0,encoder:0,first:0,suspended:0,hdr:0 "
                     "reconnect_attempt=0 last_events=sender:none,capture:none,encoder:none "
                     "frames=0/0/0 fps=0.0/0.0/0.0 mbps=0.00 sender_socket={state=fake}"),
        std::string::npos)
        << summary;
    main->advance(20);
    EXPECT_TRUE(log.contains("event=burst-complete"));

    controller->traceControlStop(SessionGeneration(9), "tcp", 4);
    controller->traceControlRequest(request(), SessionGeneration(9), "tcp", 5);
    EXPECT_TRUE(log.messages("VIDEO][TRACE][CONTROL", "WARN").empty());
    EXPECT_EQ(log.messages("VIDEO][TRACE][CONTROL").size(), 1u);
    EXPECT_TRUE(log.contains("serial=5 kind=CONTROL_REQUEST transport=tcp generation=9 action=not-current"));

    controller->stop(false);
    EXPECT_NE(controller->diagnosticSummary(SessionGeneration(7)).find("age_ms=-1"), std::string::npos);
}

}  // namespace
}  // namespace kavro::test
