#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "FakeVideoFrameSink.h"
#include "platform/linux/LinuxPlatformServices.h"
#include "support/LogCapture.h"
#include "support/ManualExecutor.h"
#include "support/fakes/FakeH264Decompression.h"
#include "video_receive/VideoSessionController.h"

namespace kavro::test {
namespace {

const SessionGeneration generation7(7);

VideoFrame packet(uint32_t frameID, uint32_t flags = 0, uint32_t width = 1920, uint32_t height = 1080,
                  uint32_t desktopWidth = 3840, uint32_t desktopHeight = 2160) {
    VideoFrame frame;
    frame.header.frameID = frameID;
    frame.header.flags = flags;
    frame.header.videoWidth = width;
    frame.header.videoHeight = height;
    frame.header.desktopWidth = desktopWidth;
    frame.header.desktopHeight = desktopHeight;
    // Every H.264 packet a key frame with the same parameter sets: the scripted engine decodes each one.
    frame.payload = {0, 0,    0,    1,    0x67, 0x42, 0, 0x1F, 0,    0,    0,
                     1, 0x68, 0xCE, 0x38, 0x80, 0,    0, 1,    0x65, 0x88, 0x80};
    return frame;
}

struct SessionFixture : ::testing::Test {
    LogCapture log{true};
    ScopedManualMainExecutor main;
    // Queues that run only when the test says so: the receiver's never (no sockets here).
    std::shared_ptr<ManualExecutor> receiverQueue = std::make_shared<ManualExecutor>();
    std::shared_ptr<ManualExecutor> decoderQueue = std::make_shared<ManualExecutor>();
    std::shared_ptr<ManualExecutor> fourTileQueue = std::make_shared<ManualExecutor>();
    std::shared_ptr<FakeH264DecompressionFactory> engine = std::make_shared<FakeH264DecompressionFactory>();
    std::shared_ptr<RuntimeStore> store = std::make_shared<RuntimeStore>();
    std::shared_ptr<VideoFramePresenter> presenter = VideoFramePresenter::create();
    std::shared_ptr<FakeVideoFrameSink> renderer = std::make_shared<FakeVideoFrameSink>();
    std::vector<uint32_t> fourTileDecoded;
    std::shared_ptr<VideoSessionController> controller;
    std::vector<std::string> calls;  // what reached the session controller, with the virtual time
    double startUptime = 0;

    void SetUp() override {
        store->set(&RuntimeSnapshot::generation, generation7);
        store->set(&RuntimeSnapshot::role, SessionRole::controller);
        store->set(&RuntimeSnapshot::session, SessionState::connectingController);
        presenter->attach(renderer);
        VideoSessionController::Services services;
        services.receiver = std::make_shared<VideoReceiverService>(receiverQueue);
        services.decoder = H264Decoder::create({decoderQueue, engine});
        services.mf444Decoder = MF444Decoder::create(
            fourTileQueue,
            [this](ByteView, int32_t, int32_t, double* ms, PixelBufferPool*) -> PixelBufferRef {
                *ms = 1;
                return PixelBuffer::make(PixelFormat::bgra, 4, 4);
            });
        controller = VideoSessionController::create(
            store, presenter, platform::makeLinuxPlatformServices().h264Decompression, services);
        VideoSessionControllerLink link;
        link.handleFirstVideoFrame = [this](SessionGeneration g) { record("first frame g" + str(g)); };
        link.handleReceivedVideoCodec = [this](VideoCodecMode codec, uint32_t frameID, SessionGeneration g) {
            record(std::string("codec ") + logName(codec) + " frame=" + std::to_string(frameID) + " g" +
                   str(g));
        };
        link.retryVideoControlRequest = [this](SessionGeneration g, const std::string& reason) {
            record("retry " + reason + " g" + str(g));
        };
        link.requestVideoReconnect = [this](SessionGeneration g, const std::string& reason) {
            record("reconnect " + reason + " g" + str(g) +
                   " state=" + std::string(rawValue(store->snapshot().session)));
        };
        controller->setSessionController(link);
    }
    void TearDown() override { controller->stop(true, true); }

    static std::string str(SessionGeneration g) { return std::to_string(g.rawValue); }
    double elapsed() { return main->clock().uptime() - startUptime; }
    void record(const std::string& text) {
        std::ostringstream line;
        line << "t=" << elapsed() << " " << text;
        calls.push_back(line.str());
    }
    void start(SessionGeneration generation = generation7) {
        startUptime = main->clock().uptime();
        controller->start("10.77.0.2", "10.77.0.1", 6000, generation);
    }
    // A packet as the receiver delivers it, decoded at once.
    void receive(const VideoFrame& frame, SessionGeneration generation = generation7) {
        controller->packetHandler()(frame, generation);
        decoderQueue->runPending();
        fourTileQueue->runPending();
        main->runPending();
    }
    // Runs the main thread up to `seconds` after start.
    void runUntil(double seconds) { main->advance(startUptime + seconds - main->clock().uptime()); }
    std::vector<std::string> takeCalls() { return std::exchange(calls, {}); }
    std::string statusLine() {
        const auto& snapshot = store->snapshot();
        return std::string(rawValue(snapshot.video)) + "/" + std::string(rawValue(snapshot.network.video)) +
               " " + snapshot.message;
    }
};

TEST_F(SessionFixture, WatchdogOnVirtualTime) {
    start();
    // Nothing arrives for 3.25 s, two frames, then silence; one frame at 11.25 s re-arms the outage
    // detection.
    runUntil(3.25);
    receive(packet(1));
    runUntil(3.75);
    receive(packet(2));
    runUntil(11.25);
    receive(packet(3));
    runUntil(14.0);

    const std::vector<std::string> expected = {
        "t=1 retry waiting first video frame g7",  // at most every 0.9 s: every second tick
        "t=2 retry waiting first video frame g7",
        "t=3 retry waiting first video frame g7",
        "t=3.25 codec H264 frame=1 g7",
        "t=3.25 first frame g7",
        "t=3.75 codec H264 frame=2 g7",
        "t=6 reconnect 2-second video timeout g7 state=RECONNECTING",  // 2.25 s of silence
        "t=9 retry persistent video outage g7",                        // from 5 s of silence, every 1.5 s
        "t=10.5 retry persistent video outage g7",
        "t=11.25 codec H264 frame=3 g7",
        "t=11.25 first frame g7",  // the first decoded frame after the outage reports again
        "t=13.5 reconnect 2-second video timeout g7 state=RECONNECTING",
    };
    EXPECT_EQ(takeCalls(), expected);
    EXPECT_EQ(log.messages("VIDEO][WATCHDOG"),
              (std::vector<std::string>{"initial handshake retry generation=7 waited_ms=1000",
                                        "initial handshake retry generation=7 waited_ms=2000",
                                        "initial handshake retry generation=7 waited_ms=3000",
                                        "timeout generation=7 silence_ms=2250",
                                        "timeout generation=7 silence_ms=2250"}));
    EXPECT_EQ(statusLine(), "waiting/connecting Remote video timeout; requesting reconnect.");
}

TEST_F(SessionFixture, WithoutAnyFrameNoOutageIsEverDeclared) {
    start();
    runUntil(30.0);
    auto calls = takeCalls();
    EXPECT_EQ(calls.size(), 30u);
    for (const auto& call : calls) EXPECT_NE(call.find("retry waiting first video frame"), std::string::npos);
    EXPECT_EQ(store->snapshot().session, SessionState::connectingController);
}

TEST_F(SessionFixture, StatusAndLogsOfReceiverAndDecoderEvents) {
    start();
    const std::string waiting = "waiting/connecting Waiting for video from the other computer on TCP 6000.";
    EXPECT_EQ(statusLine(), waiting);
    auto receiverEvent = [this](VideoReceiverEvent event) {
        return [this, event] { controller->handleReceiverEvent(event, generation7); };
    };
    auto decoderEvent = [this](VideoDecoderEvent event) {
        return [this, event] { controller->handleDecoderEvent(event, generation7); };
    };
    struct Case {
        std::function<void()> event;
        std::string status;  // after the event
        std::string tag, level, message;
    };
    const std::string closed = "waiting/connecting Video sender disconnected; waiting for reconnect.";
    const std::string decodeError = "waiting/connecting H.264 Annex-B start code not found";
    const Case cases[] = {
        {receiverEvent(VideoReceiverEvent::listening("10.77.0.1", 6000)), waiting, "VIDEO][RECV", "INFO",
         "listening generation=7 local=10.77.0.1:6000"},
        {receiverEvent(VideoReceiverEvent::rejectedPeer("10.77.0.9")), waiting, "VIDEO][RECV", "WARN",
         "rejected unexpected peer=10.77.0.9 expected=10.77.0.2"},
        {receiverEvent(VideoReceiverEvent::accepted("10.77.0.2")),
         "waiting/connecting Video sender of the other computer connected: 10.77.0.2", "VIDEO][RECV", "INFO",
         "accepted generation=7 peer=10.77.0.2"},
        {receiverEvent(VideoReceiverEvent::error("TCP video receive failed errno=104")),
         "error/error TCP video receive failed errno=104", "VIDEO][RECV", "ERROR",
         "generation=7 TCP video receive failed errno=104"},
        {receiverEvent(VideoReceiverEvent::peerClosed()), closed, "VIDEO][RECV", "WARN",
         "peer closed generation=7"},
        {receiverEvent(VideoReceiverEvent::stopped()), closed, "VIDEO][RECV", "INFO", "stopped generation=7"},
        {decoderEvent(VideoDecoderEvent::configured(1920, 1080)), closed, "VIDEO][DECODE", "INFO",
         "configured generation=7 size=1920x1080"},
        {decoderEvent(VideoDecoderEvent::error("H.264 Annex-B start code not found")), decodeError,
         "VIDEO][DECODE", "ERROR", "generation=7 H.264 Annex-B start code not found"},
        {decoderEvent(VideoDecoderEvent::waitingForParameterSets()), decodeError, "VIDEO][DECODE", "INFO",
         "waiting SPS/PPS generation=7"},
        {decoderEvent(VideoDecoderEvent::formatChanged()), decodeError, "VIDEO][DECODE", "INFO",
         "SPS/PPS changed; decoder rebuild generation=7"},
        {decoderEvent(VideoDecoderEvent::waitingForIDR()), decodeError, "VIDEO][DECODE", "", ""},
    };
    for (const auto& c : cases) {
        log.clear();
        c.event();
        EXPECT_EQ(statusLine(), c.status) << c.message;
        std::vector<std::string> expected;
        if (!c.message.empty()) expected.push_back(c.message);
        EXPECT_EQ(log.messages(c.tag, c.level), expected);
    }
    EXPECT_EQ(store->snapshot().session, SessionState::connectingController);
}

TEST_F(SessionFixture, CodecSwitchesAreLoggedAndEveryFrameReachesTheSessionController) {
    start();
    receive(packet(1));
    receive(packet(2));
    receive(packet(3, 1));
    receive(packet(4, 1));
    receive(packet(5));
    EXPECT_EQ(
        log.messages("VIDEO][QUALITY][CLIENT"),
        (std::vector<std::string>{"codec switch NONE -> H264 frame=1", "codec switch H264 -> ULTRA frame=3",
                                  "codec switch ULTRA -> H264 frame=5"}));
    std::vector<std::string> codecCalls;
    for (const auto& call : takeCalls()) {
        if (call.find(" codec ") != std::string::npos) codecCalls.push_back(call.substr(call.find("codec ")));
    }
    EXPECT_EQ(codecCalls, (std::vector<std::string>{"codec H264 frame=1 g7", "codec H264 frame=2 g7",
                                                    "codec ULTRA frame=3 g7", "codec ULTRA frame=4 g7",
                                                    "codec H264 frame=5 g7"}));
    // Both decoders fed the presenter.
    EXPECT_EQ(renderer->enqueuedFrameIDs, (std::vector<uint32_t>{1, 2, 3, 4, 5}));
}

TEST_F(SessionFixture, FirstDecodedFrameConnectsOnceAndPresentedFramesAreCounted) {
    start();
    receive(packet(1));
    EXPECT_EQ(statusLine(), "receiving/connected Connected.");
    EXPECT_TRUE(renderer->presentWaiting());
    receive(packet(2));
    receive(packet(3));  // replaces frame 2 before it was drawn
    EXPECT_TRUE(renderer->presentWaiting());
    runUntil(0.5);
    const auto& metrics = store->snapshot().videoMetrics;
    EXPECT_EQ(metrics.receivedFrames, 3u);
    EXPECT_EQ(metrics.decodedFrames, 3u);
    EXPECT_EQ(metrics.presentedFrames, 2u);
    EXPECT_DOUBLE_EQ(metrics.receiveFPS, 6.0);
    EXPECT_DOUBLE_EQ(metrics.renderFPS, 4.0);
    EXPECT_DOUBLE_EQ(metrics.receiveMbps, 3 * (22 + 60) * 8 / 1e6 / 0.5);
    EXPECT_EQ(metrics.streamWidth, 1920);
    EXPECT_EQ(metrics.desktopHeight, 2160);
    EXPECT_EQ(metrics.targetFPS, 60);
    auto calls = takeCalls();
    EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                            [](const std::string& c) { return c.find("first frame") != std::string::npos; }),
              1);
}

TEST_F(SessionFixture, ResolutionLog) {
    start();
    struct Step {
        uint32_t width, height, desktopWidth, desktopHeight;
    };
    const Step steps[] = {
        {1920, 1080, 0, 0},        // no desktop size: the stream's
        {1920, 1080, 1920, 1080},  // same four values: nothing
        {1920, 1080, 3840, 2160},
        {0, 1080, 3840, 2160},  // no stream size: nothing
    };
    for (size_t i = 0; i < std::size(steps); ++i) {
        receive(packet(static_cast<uint32_t>(i + 1), 0, steps[i].width, steps[i].height,
                       steps[i].desktopWidth, steps[i].desktopHeight));
        runUntil(0.5 * (i + 1));
    }
    EXPECT_EQ(
        log.messages("VIDEO][RESOLUTION"),
        (std::vector<std::string>{"generation=7 remote_res=1920x1080 stream_res=1920x1080 native_match=1",
                                  "generation=7 remote_res=3840x2160 stream_res=1920x1080 native_match=0"}));
}

TEST_F(SessionFixture, OutsideTheControllerRoleMetricsAreWrittenButNoWatchdogRuns) {
    store->set(&RuntimeSnapshot::role, SessionRole::controlled);
    start();
    receive(packet(1));
    runUntil(10.0);
    EXPECT_EQ(store->snapshot().videoMetrics.receivedFrames, 1u);
    for (const auto& call : takeCalls()) {
        EXPECT_EQ(call.find("retry"), std::string::npos) << call;
        EXPECT_EQ(call.find("reconnect"), std::string::npos) << call;
    }
}

TEST_F(SessionFixture, StaleGenerationsChangeNothing) {
    start();
    receive(packet(1), SessionGeneration(6));  // a packet the previous run still delivered
    controller->handleReceiverEvent(VideoReceiverEvent::error("old"), SessionGeneration(6));
    controller->handleFirstDecodedFrame(SessionGeneration(6));
    EXPECT_EQ(statusLine(), "waiting/connecting Waiting for video from the other computer on TCP 6000.");
    EXPECT_TRUE(log.messages("VIDEO][QUALITY][CLIENT").empty());

    // The store moved on to another session: even the running generation is stale now.
    store->set(&RuntimeSnapshot::generation, SessionGeneration(8));
    controller->handleReceiverEvent(VideoReceiverEvent::accepted("10.77.0.2"), generation7);
    runUntil(5.0);
    EXPECT_EQ(statusLine(), "waiting/connecting Waiting for video from the other computer on TCP 6000.");
    for (const auto& call : takeCalls()) EXPECT_EQ(call.find("retry"), std::string::npos) << call;
}

TEST_F(SessionFixture, StartWhileRunningStopsThePreviousRunFirst) {
    start();
    receive(packet(1));
    runUntil(0.5);
    ASSERT_EQ(store->snapshot().videoMetrics.receivedFrames, 1u);
    store->set(&RuntimeSnapshot::generation, SessionGeneration(8));
    std::vector<VideoMetricsSnapshot> published;
    auto subscription = store->snapshotChanged().subscribe(
        [&published](const RuntimeSnapshot& snapshot) { published.push_back(snapshot.videoMetrics); });
    const int clearsBefore = renderer->clearCount;
    start(SessionGeneration(8));
    EXPECT_EQ(renderer->clearCount, clearsBefore + 1);
    ASSERT_FALSE(published.empty());
    EXPECT_EQ(published.front(), VideoMetricsSnapshot{});  // targetFPS 60, zeros
    EXPECT_EQ(controller->metrics()->takeSample().totalReceived, 0u);

    takeCalls();
    receive(packet(2), generation7);  // the old run's late packet
    controller->handleFirstDecodedFrame(generation7);
    EXPECT_TRUE(takeCalls().empty());
    receive(packet(3), SessionGeneration(8));
    auto calls = takeCalls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_NE(calls[1].find("first frame g8"), std::string::npos);
}

TEST_F(SessionFixture, StopResetsStatusAndDropsLaterEvents) {
    start();
    receive(packet(1));
    runUntil(1.0);
    const int clearsBefore = renderer->clearCount;
    controller->stop(true, true);
    EXPECT_EQ(store->snapshot().videoMetrics, VideoMetricsSnapshot{});
    EXPECT_EQ(renderer->clearCount, clearsBefore + 1);
    EXPECT_FALSE(controller->activeGeneration());
    takeCalls();
    runUntil(10.0);
    controller->handleReceiverEvent(VideoReceiverEvent::accepted("10.77.0.2"), generation7);
    EXPECT_TRUE(takeCalls().empty());
    EXPECT_EQ(statusLine(), "receiving/connected Connected.");
}

TEST_F(SessionFixture, ServiceEventsAfterTheControllerIsGoneAreDropped) {
    start();
    auto handler = controller->packetHandler();
    controller->stop(false, false);
    controller.reset();
    handler(packet(1), generation7);
    main->runPending();
    EXPECT_TRUE(takeCalls().empty());
    controller = VideoSessionController::create(
        store, presenter, platform::makeLinuxPlatformServices().h264Decompression);  // for TearDown
}

}  // namespace
}  // namespace kavro::test
