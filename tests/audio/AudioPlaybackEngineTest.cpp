// The playback engine on virtual time: its worker queue is a manual executor
// and its output a fake whose buffers come back when the test says so.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "audio/AudioPlaybackEngine.h"
#include "base/ThreadPoolExecutor.h"
#include "support/LogCapture.h"
#include "support/ManualExecutor.h"
#include "support/fakes/FakeAudioOutput.h"

namespace kavro::test {
namespace {

constexpr size_t tenMilliseconds = 1920;  // 48000 Hz stereo 16-bit

Bytes pcm(size_t count, uint32_t start) {
    Bytes bytes(count);
    for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>((start + i) * 13);
    return bytes;
}

class AudioPlaybackEngineTest : public testing::Test {
  protected:
    void configure(uint64_t generation, int64_t rate = 48000, int64_t channels = 2) {
        engine->configure(rate, channels, 16, 1, SessionGeneration(generation));
        worker->runPending();
    }
    // Feeds datagrams of the stream, numbered on from the last.
    void feed(size_t datagrams, size_t bytes = tenMilliseconds, uint64_t generation = 1) {
        for (size_t i = 0; i < datagrams; ++i) {
            engine->enqueuePCM(pcm(bytes, fed), SessionGeneration(generation));
            fed += static_cast<uint32_t>(bytes);
        }
        worker->runPending();
    }
    void returnBuffers(size_t count) {
        for (size_t i = 0; i < count; ++i) ASSERT_TRUE(output->returnOldest());
        worker->runPending();
    }
    size_t callCount(const std::string& call) const {
        return static_cast<size_t>(std::count(output->calls.begin(), output->calls.end(), call));
    }
    AudioPlaybackEngine::Status status() const { return engine->status(); }

    LogCapture log{true};
    std::shared_ptr<ManualExecutor> worker = std::make_shared<ManualExecutor>();
    std::shared_ptr<FakeAudioOutput> output = std::make_shared<FakeAudioOutput>();
    std::shared_ptr<AudioPlaybackEngine> engine = AudioPlaybackEngine::create({output, worker});
    uint32_t fed = 0;
};

TEST_F(AudioPlaybackEngineTest, StartsAfter50MillisecondsAndPlaysInOrder) {
    configure(1);
    ASSERT_EQ(output->descriptions.size(), 1u);
    const auto& description = output->descriptions[0];
    EXPECT_EQ(description.sampleRate, 48000);
    EXPECT_EQ(description.bytesPerFrame, 4u);
    EXPECT_EQ(description.channelsPerFrame, 2u);
    EXPECT_EQ(description.bitsPerChannel, 16u);
    EXPECT_EQ(description.bufferBytes, 1920u);
    EXPECT_EQ(description.bufferCount, 12u);
    EXPECT_EQ(callCount("allocate 1920"), 12u);
    EXPECT_EQ(callCount("volume"), 1u);

    // Step by step: what is queued and whether it plays.
    struct Step {
        std::string name;
        std::function<void()> action;
        int64_t queued;
        bool started;
        size_t unread;
    };
    const std::vector<Step> steps = {
        {"40 ms: waiting", [&] { feed(4); }, 0, false, 4 * tenMilliseconds},
        {"a pump changes nothing below the prebuffer", [&] { worker->advance(0.005); }, 0, false,
         4 * tenMilliseconds},
        {"50 ms: five buffers out and started", [&] { feed(1); }, 5, true, 0},
        {"playing: every datagram goes out at once", [&] { feed(7); }, 12, true, 0},
        {"all twelve out: the rest waits", [&] { feed(3); }, 12, true, 3 * tenMilliseconds},
        {"a returned buffer is refilled", [&] { returnBuffers(1); }, 12, true, 2 * tenMilliseconds},
        {"over 120 ms waiting: the oldest is dropped", [&] { feed(11); }, 12, true, 12 * tenMilliseconds},
        {"running dry keeps it started", [&] { returnBuffers(12); }, 12, true, 0},
        {"", [&] { returnBuffers(12); }, 0, true, 0},
        {"and it goes on with the next datagram, no new prebuffer", [&] { feed(1); }, 1, true, 0},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        step.action();
        EXPECT_EQ(status().queuedBuffers, step.queued);
        EXPECT_EQ(status().started, step.started);
        EXPECT_EQ(status().unreadBytes, step.unread);
    }
    EXPECT_EQ(callCount("prime"), 1u);
    EXPECT_EQ(callCount("start"), 1u);
    EXPECT_THAT(
        log.messages("AUDIO][PLAY", "INFO"),
        testing::ElementsAre("AudioQueue prepared generation=1 reason=configure stream=48000Hz/2ch/int16 "
                             "buffers=12x10ms prebuffer_ms=50 max_pending_ms=120",
                             "AudioQueue started generation=1 queued_buffers=5 primed_frames=2400"));
    // Played in order, except the oldest 10 ms of the backlog that was cut (datagram 13).
    const size_t dropFrom = 13 * tenMilliseconds;
    Bytes expected = pcm(dropFrom, 0);
    const Bytes rest =
        pcm(fed - dropFrom - tenMilliseconds, static_cast<uint32_t>(dropFrom + tenMilliseconds));
    expected.insert(expected.end(), rest.begin(), rest.end());
    EXPECT_EQ(output->current->played, expected);
}

TEST_F(AudioPlaybackEngineTest, IntakeTrimsAndKeepsWholeFrames) {
    // Without an output nothing is consumed, so the buffer shows the rules alone.
    output->setFailure("new", 1852797029);
    configure(1);
    feed(1, 30000);
    EXPECT_EQ(status().unreadBytes, 23040u);  // 6960 of the oldest bytes dropped
    feed(1, 1922);                            // two bytes are no whole frame
    EXPECT_EQ(status().unreadBytes, 23040u);
    feed(1, 3);  // less than a frame: nothing
    EXPECT_EQ(status().unreadBytes, 23040u);
    // While the output is down the armed retry makes the attempts, not every datagram.
    EXPECT_EQ(callCount("new"), 1u);
    EXPECT_EQ(log.count("reason=PCM arrived"), 0u);
    worker->advance(AudioPlaybackEngine::retryIntervalSeconds);
    EXPECT_EQ(callCount("new"), 2u);
    EXPECT_EQ(log.count("reason=retry after new output failed retry=1"), 1u);
    // PCM of another generation is ignored.
    feed(1, 1920, 2);
    EXPECT_EQ(callCount("new"), 2u);

    EXPECT_EQ(AudioPlaybackEngine::bufferBytes({44100, 1, 16, 1}), 882);
    EXPECT_EQ(AudioPlaybackEngine::prebufferBytes({44100, 1, 16, 1}), 4410);
    EXPECT_EQ(AudioPlaybackEngine::pendingLimitBytes({44100, 1, 16, 1}), 10584);
}

TEST_F(AudioPlaybackEngineTest, ConfigurationChanges) {
    configure(1);
    feed(5);
    ASSERT_TRUE(status().started);
    // The same format and generation again: nothing happens.
    configure(1);
    EXPECT_EQ(output->queuesMade, 1u);
    EXPECT_TRUE(status().started);

    const std::vector<std::pair<std::string, std::function<void()>>> refused = {
        {"unsupported format rate=48000 ch=3 bits=16 tag=1", [&] { configure(2, 48000, 3); }},
        {"unsupported format rate=4000 ch=2 bits=16 tag=1", [&] { configure(2, 4000, 2); }},
        {"unsupported format rate=384000 ch=2 bits=16 tag=1", [&] { configure(2, 384000, 2); }},
        {"unsupported format rate=48000 ch=2 bits=24 tag=1",
         [&] {
             engine->configure(48000, 2, 24, 1, SessionGeneration(2));
             worker->runPending();
         }},
    };
    for (const auto& [line, action] : refused) {
        SCOPED_TRACE(line);
        action();
        EXPECT_EQ(log.messages("AUDIO][PLAY", "ERROR").back(), line);
        EXPECT_EQ(status().generation, SessionGeneration(1));
        EXPECT_TRUE(status().started);
    }

    // Another generation: the old output goes with its sound, a new one is prepared.
    auto oldQueue = output->current;
    feed(3);
    configure(2);
    EXPECT_TRUE(oldQueue->disposed);
    EXPECT_EQ(output->queuesMade, 2u);
    EXPECT_EQ(status().unreadBytes, 0u);
    EXPECT_FALSE(status().started);
    EXPECT_EQ(status().freeBuffers, 12u);
    // A buffer handed back by the old output, or one this output never had, changes nothing.
    oldQueue->outstanding.push_back(std::make_shared<platform::AudioOutputBuffer>(1920));
    oldQueue->returnOldest();
    output->current->returnForeign(std::make_shared<platform::AudioOutputBuffer>(1920));
    worker->runPending();
    EXPECT_EQ(status().freeBuffers, 12u);
    EXPECT_EQ(status().queuedBuffers, 0);
}

TEST_F(AudioPlaybackEngineTest, FailingCallsRebuildFromThePendingSound) {
    struct Case {
        std::string call;
        std::string line;
        std::string retryReason;
        size_t unreadAfter;  // what survives for the next output
    };
    const std::vector<Case> cases = {
        {"enqueue", "AudioQueueEnqueueBuffer failed status=560226676 ('!dat') retry=1", "enqueue failed",
         4 * tenMilliseconds},
        {"prime", "AudioQueuePrime failed status=560226676 ('!dat') retry=1", "prime failed", 0},
        {"start", "AudioQueueStart failed status=560226676 ('!dat') reason=output-unavailable retry=1",
         "start failed", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.call);
        output = std::make_shared<FakeAudioOutput>();
        engine = AudioPlaybackEngine::create({output, worker});
        log.clear();
        configure(1);
        output->setFailure(c.call, 560226676);
        feed(5);
        EXPECT_EQ(log.messages("AUDIO][PLAY", "WARN"), std::vector<std::string>{c.line});
        EXPECT_TRUE(output->current->disposed);
        EXPECT_FALSE(status().hasOutput);
        EXPECT_TRUE(status().retryArmed);
        EXPECT_EQ(status().unreadBytes, c.unreadAfter);

        output->setFailure(c.call, 0);
        worker->advance(1.0);
        EXPECT_TRUE(status().hasOutput);
        EXPECT_FALSE(status().retryArmed);
        EXPECT_THAT(log.messages("AUDIO][PLAY", "INFO").back(),
                    testing::HasSubstr("reason=retry after " + c.retryReason + " "));
    }
    // Buffers that cannot be had: the half-made output is thrown away.
    output = std::make_shared<FakeAudioOutput>();
    engine = AudioPlaybackEngine::create({output, worker});
    output->failingAllocation = 3;
    output->allocationStatus = 6;
    configure(1);
    EXPECT_THAT(log.messages("AUDIO][PLAY", "WARN").back(),
                "AudioQueueAllocateBuffer failed index=3 status=6 retry=1");
    EXPECT_TRUE(output->current->disposed);
    EXPECT_FALSE(status().hasOutput);
}

TEST_F(AudioPlaybackEngineTest, HealthCheckAndRetryEverySecond) {
    configure(1);
    feed(5);
    ASSERT_TRUE(status().started);

    // The output stops by itself: rebuilt at the next check.
    output->current->running = false;
    worker->advance(0.5);
    EXPECT_EQ(log.messages("AUDIO][PLAY", "WARN").back(),
              "AudioQueue stopped unexpectedly reason=output-device-reset retry=1");
    EXPECT_FALSE(status().hasOutput);

    // The sound server is gone: a try every second until it answers.
    output->setFailure("new", 6);
    worker->advance(3.0);
    EXPECT_EQ(
        log.count(
            "AudioQueueNewOutput failed generation=1 status=6 reason=retry after queue stopped retry=1"),
        3u);
    output->setFailure("new", 0);
    worker->advance(1.0);
    EXPECT_TRUE(status().hasOutput);
    EXPECT_FALSE(status().retryArmed);

    // Started, buffers out, none back for more than 2 s: stalled.
    feed(5);
    ASSERT_TRUE(status().started);
    log.clear();
    worker->advance(2.0);
    EXPECT_TRUE(log.messages("AUDIO][PLAY", "WARN").empty());
    worker->advance(0.5);
    EXPECT_THAT(
        log.messages("AUDIO][PLAY", "WARN"),
        testing::ElementsAre(testing::MatchesRegex("AudioQueue stalled queued_buffers=5 silence_ms=2[0-9]{3} "
                                                   "reason=output-device-unavailable retry=1")));

    // A health query that fails.
    worker->advance(1.0);
    feed(5);
    output->setFailure("isRunning", 1852797029);
    worker->advance(0.5);
    EXPECT_EQ(log.messages("AUDIO][PLAY", "WARN").back(),
              "AudioQueue health query failed status=1852797029 ('nope') retry=1");

    // stop ends the retries for good.
    engine->stop();
    const size_t made = output->calls.size();
    worker->advance(5.0);
    EXPECT_EQ(output->calls.size(), made);
    EXPECT_EQ(status(), AudioPlaybackEngine::Status{});
}

TEST_F(AudioPlaybackEngineTest, StopFromTheWorkerQueueRunsInline) {
    auto queue = std::make_shared<SerialQueue>("com.kavro.test.playback");
    auto real = AudioPlaybackEngine::create({output, queue});
    real->configure(48000, 2, 16, 1, SessionGeneration(1));
    std::promise<void> done;
    queue->post([&] {
        real->stop();
        done.set_value();
    });
    ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    real->stop();  // and from another thread, waiting for the queue
    queue->sync([&] { EXPECT_EQ(real->status(), AudioPlaybackEngine::Status{}); });
    queue->stop();
}

TEST(AudioPlaybackEngineStatusTest, StatusTexts) {
    EXPECT_EQ(AudioPlaybackEngine::statusText(0), "0");
    EXPECT_EQ(AudioPlaybackEngine::statusText(-50), "-50");
    EXPECT_EQ(AudioPlaybackEngine::statusText(560226676), "560226676 ('!dat')");
    EXPECT_EQ(AudioPlaybackEngine::statusText(0x7F646174), std::to_string(0x7F646174));
}

}  // namespace
}  // namespace kavro::test
