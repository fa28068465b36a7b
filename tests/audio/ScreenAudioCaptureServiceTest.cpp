// The capture service on a fake capture platform, its two queues run by hand.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "audio/ScreenAudioCaptureService.h"
#include "support/LogCapture.h"
#include "support/ManualExecutor.h"
#include "support/fakes/FakeSystemAudioCapture.h"

namespace kavro::test {
namespace {

using Event = ScreenAudioCaptureEvent;

class ScreenAudioCaptureServiceTest : public testing::Test {
  protected:
    void start(uint64_t generation) {
        service->start(
            ScreenAudioCaptureConfiguration{SessionGeneration(generation), 48000, 2},
            [this](CapturedAudioChunk chunk) { chunks.push_back(std::move(chunk)); },
            [this](const Event& event, SessionGeneration g) { events.emplace_back(event, g.rawValue); });
    }
    void run() {
        tasks->runPending();
        samples->runPending();
        tasks->runPending();
    }
    static platform::AudioSampleBuffer tone(int64_t frames) {
        return makeSampleBuffer(frames, 2, true, true,
                                [](int64_t, uint32_t c) { return c == 0 ? 0.5 : -0.5; });
    }

    LogCapture log{true};
    std::shared_ptr<FakeSystemAudioCapture> capture = std::make_shared<FakeSystemAudioCapture>();
    std::shared_ptr<ManualExecutor> tasks = std::make_shared<ManualExecutor>();
    std::shared_ptr<ManualExecutor> samples = std::make_shared<ManualExecutor>();
    std::shared_ptr<ScreenAudioCaptureService> service =
        ScreenAudioCaptureService::create({capture, samples, tasks});
    std::vector<std::pair<Event, uint64_t>> events;
    std::vector<CapturedAudioChunk> chunks;
};

TEST_F(ScreenAudioCaptureServiceTest, RunDeliversChunksAndARestartStopsTheOldStreamFirst) {
    start(1);
    run();
    ASSERT_EQ(capture->streams.size(), 1u);
    EXPECT_EQ(capture->streams[0]->configuration.sampleRate, 48000);
    EXPECT_EQ(capture->streams[0]->configuration.channels, 2);
    EXPECT_EQ(capture->streams[0]->configuration.bufferMilliseconds, 10);
    EXPECT_EQ(events,
              (std::vector<std::pair<Event, uint64_t>>{{Event::prepared(), 1}, {Event::started(), 1}}));

    capture->streams[0]->deliver(tone(480));
    run();
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks[0].pcm16Interleaved.size(), 1920u);
    EXPECT_EQ(chunks[0].format, (KavroAudioFormat{48000, 2, 16, 1}));
    EXPECT_EQ(chunks[0].generation, SessionGeneration(1));

    events.clear();
    start(2);
    // A buffer of the old stream still in flight belongs to no run any more.
    capture->streams[0]->deliver(tone(480));
    run();
    EXPECT_EQ(capture->streams[0]->stops, 1);
    EXPECT_EQ(chunks.size(), 1u);
    EXPECT_EQ(events, (std::vector<std::pair<Event, uint64_t>>{
                          {Event::stopped(), 1}, {Event::prepared(), 2}, {Event::started(), 2}}));

    // stop reports stopped for the run it ended; a second stop has nothing to report.
    events.clear();
    service->stop();
    service->stop();
    run();
    EXPECT_EQ(events, (std::vector<std::pair<Event, uint64_t>>{{Event::stopped(), 2}}));
}

TEST_F(ScreenAudioCaptureServiceTest, SetUpOutcomes) {
    struct Case {
        std::string name;
        std::function<void(FakeSystemAudioCapture&)> arrange;
        std::vector<Event> expected;
        size_t streams;
    };
    const std::vector<Case> cases = {
        {"no sound server",
         [](auto& c) {
             c.device.reset();
             c.deviceError = "PulseAudio connect: Connection refused";
         },
         {Event::error("ScreenCaptureKit audio start failed: PulseAudio connect: Connection refused")},
         0},
        {"no output device: nothing to capture, nothing said", [](auto& c) { c.device.reset(); }, {}, 0},
        {"stream refused",
         [](auto& c) { c.streamFailure = "PulseAudio record stream: Invalid argument"; },
         {Event::error("ScreenCaptureKit audio start failed: PulseAudio record stream: Invalid argument")},
         0},
        {"start refused",
         [](auto& c) { c.startFailure = "PulseAudio record connect: No such entity"; },
         {Event::prepared(),
          Event::error("ScreenCaptureKit audio start failed: PulseAudio record connect: No such entity")},
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        capture = std::make_shared<FakeSystemAudioCapture>();
        service = ScreenAudioCaptureService::create({capture, samples, tasks});
        events.clear();
        c.arrange(*capture);
        start(5);
        run();
        std::vector<Event> seen;
        for (const auto& [event, generation] : events) {
            EXPECT_EQ(generation, 5u);
            seen.push_back(event);
        }
        EXPECT_EQ(seen, c.expected);
        EXPECT_EQ(capture->streams.size(), c.streams);
    }
}

TEST_F(ScreenAudioCaptureServiceTest, StopBeforeSetUpAndAStreamThatEndsByItself) {
    // Stopped before the set-up ran: it ends at its next check, silently.
    start(1);
    service->stop();
    run();
    EXPECT_TRUE(events.empty());
    EXPECT_TRUE(capture->streams.empty());

    start(2);
    run();
    events.clear();
    capture->streams[0]->end("PulseAudio record stream ended: Entity killed");
    capture->streams[0]->end("PulseAudio record stream ended: Entity killed");
    EXPECT_EQ(
        events,
        (std::vector<std::pair<Event, uint64_t>>{
            {Event::error("ScreenCaptureKit audio stopped: PulseAudio record stream ended: Entity killed"),
             2}}));
    // The server comes back: a second later the old stream is ended and a new one records.
    run();
    EXPECT_EQ(capture->streams.size(), 1u);
    events.clear();
    tasks->advance(ScreenAudioCaptureService::retrySeconds);
    run();
    ASSERT_EQ(capture->streams.size(), 2u);
    EXPECT_EQ(capture->streams[0]->stops, 1);
    EXPECT_EQ(events, (std::vector<std::pair<Event, uint64_t>>{{Event::started(), 2}}));
    capture->streams[1]->deliver(tone(480));
    run();
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks[0].generation, SessionGeneration(2));
}

// A sound server that is gone (or back without an output device yet) is asked
// again every second for as long as the run lasts; only the first failure of
// the outage is reported, and the run that records again says started. A
// stopped run asks no more.
TEST_F(ScreenAudioCaptureServiceTest, AServerThatIsGoneIsAskedAgainQuietlyUntilItIsBack) {
    capture->device.reset();
    capture->deviceError = "PulseAudio connect: Connection refused";
    start(3);
    run();
    const auto outage =
        Event::error("ScreenCaptureKit audio start failed: PulseAudio connect: Connection refused");
    EXPECT_EQ(events, (std::vector<std::pair<Event, uint64_t>>{{outage, 3}}));
    tasks->advance(3 * ScreenAudioCaptureService::retrySeconds);
    capture->deviceError.clear();  // back, but without its sink yet
    tasks->advance(2 * ScreenAudioCaptureService::retrySeconds);
    EXPECT_TRUE(capture->streams.empty());
    capture->startFailure = "PulseAudio record connect: No such entity";
    capture->device = "kvsink";
    tasks->advance(ScreenAudioCaptureService::retrySeconds);
    ASSERT_EQ(capture->streams.size(), 1u);
    capture->startFailure.reset();
    tasks->advance(ScreenAudioCaptureService::retrySeconds);
    ASSERT_EQ(capture->streams.size(), 2u);
    EXPECT_EQ(capture->streams[0]->stops, 1);  // the one that did not start is ended first
    EXPECT_EQ(events, (std::vector<std::pair<Event, uint64_t>>{{outage, 3}, {Event::started(), 3}}));

    // Stopped during an outage: no attempt after it.
    capture->streams[1]->end("PulseAudio record stream ended: Connection terminated");
    service->stop();
    tasks->advance(5 * ScreenAudioCaptureService::retrySeconds);
    EXPECT_EQ(capture->streams.size(), 2u);
}

TEST_F(ScreenAudioCaptureServiceTest, UnconvertibleBuffersAreDroppedWithOneLinePerRun) {
    start(1);
    run();
    auto wrongRate = tone(480);
    wrongRate.sampleRate = 44100;
    auto empty = tone(0);
    capture->streams[0]->deliver(wrongRate);
    capture->streams[0]->deliver(wrongRate);
    capture->streams[0]->deliver(empty);
    run();
    EXPECT_TRUE(chunks.empty());
    EXPECT_EQ(log.messages("AUDIO][CAPTURE", "WARN"),
              std::vector<std::string>{
                  "sample conversion failed error=Unsupported audio format: sampleRate=44100.0"});
    // A new run logs its first failure again.
    start(2);
    run();
    capture->streams[1]->deliver(wrongRate);
    run();
    EXPECT_EQ(log.messages("AUDIO][CAPTURE", "WARN").size(), 2u);
}

}  // namespace
}  // namespace kavro::test
