// The PulseAudio capture and output against a private server with a null
// sink: what is played into the sink is what the capture records, what the
// playback engine plays comes out of the sink's monitor, and both notice when
// the server goes away.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "audio/AudioPlaybackEngine.h"
#include "audio/ScreenAudioPCMConverter.h"
#include "base/ProcessRunner.h"
#include "base/ThreadPoolExecutor.h"
#include "platform/linux/pulseaudio/PulseAudioOutput.h"
#include "platform/linux/pulseaudio/PulseAudioSystemCapture.h"
#include "support/LogCapture.h"
#include "support/PulseAudioServer.h"

namespace kavro::test {
namespace {

using namespace std::chrono_literals;

constexpr double toneAmplitude = 0.5;
const double toneRMS = toneAmplitude / std::sqrt(2.0);

double decibels(double ratio) {
    return 20 * std::log10(ratio);
}

// Collects what a capture stream delivers, converted as the capture service does.
struct Recorder {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<int16_t> samples;
    std::vector<platform::AudioSampleBuffer> formats;  // the first buffer of each kind
    std::optional<std::string> stopError;

    void add(const platform::AudioSampleBuffer& buffer) {
        const Bytes pcm = ScreenAudioPCMConverter::convert(buffer);
        std::lock_guard lock(mutex);
        if (formats.empty() || formats.back().formatFlags != buffer.formatFlags) {
            platform::AudioSampleBuffer description = buffer;
            description.buffers.clear();
            formats.push_back(description);
        }
        maximumFrames = std::max(maximumFrames, buffer.frameCount);
        const size_t start = samples.size();
        samples.resize(start + pcm.size() / 2);
        std::memcpy(samples.data() + start, pcm.data(), pcm.size());
        changed.notify_all();
    }
    std::vector<int16_t> take() {
        std::lock_guard lock(mutex);
        return std::exchange(samples, {});
    }
    // Everything so far, once `seconds` of sound after its onset are in: the capture trails
    // the player by its latency, more on a busy machine.
    std::vector<int16_t> takeHeard(double seconds) {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, std::chrono::seconds(10), [&] {
            // Only the onset: a whole analysis here would hold the lock the capture's
            // callback needs for long enough to lose pieces on a busy machine.
            const int64_t onset = soundOnsetFrame(samples);
            return onset >= 0 && samples.size() / 2 >= static_cast<size_t>(onset) + size_t(seconds * 48000);
        });
        return std::exchange(samples, {});
    }
    int64_t maximumFrames = 0;
};

class PulseAudioAdaptersTest : public testing::Test {
  protected:
    void SetUp() override {
        if (!sound.isRunning()) GTEST_SKIP() << "no PulseAudio server for this test: " << sound.failure();
        sound.useInThisProcess();
    }
    // Plays a tone into the sink with pacat, blocking until it has been played. Half a second of
    // buffer: a player starved on a busy machine leaves gaps in what the sink plays, and the tone
    // resumes out of phase, which the capture would be blamed for.
    void play(double frequency, double seconds, const std::string& sink = PulseAudioServer::sinkName) {
        const std::string file = folder.file("tone-" + std::to_string(static_cast<int>(frequency)) + ".raw");
        writeRawStereo(file, sineTone(frequency, toneAmplitude, seconds));
        ProcessOptions options;
        options.timeoutSeconds = seconds + 10;
        const ProcessResult result =
            runProcess(sound.client("pacat", {"-p", "-d", sink, "--format=s16le", "--rate=48000",
                                              "--channels=2", "--raw", "--latency-msec=500", file}),
                       options);
        ASSERT_TRUE(result.succeeded()) << result.standardError;
    }
    // Records the sink's monitor for the given time, on another thread.
    std::thread recordMonitor(double seconds, std::vector<int16_t>& into) {
        return std::thread([this, seconds, &into] {
            ProcessOptions options;
            options.timeoutSeconds = seconds;
            options.maxOutputBytes = 16u << 20;
            const ProcessResult result =
                runProcess(sound.client("parec", {"-d", sound.monitorName(), "--format=s16le", "--rate=48000",
                                                  "--channels=2", "--raw", "--latency-msec=10"}),
                           options);
            into.resize(result.standardOutput.size() / 4 * 2);
            std::memcpy(into.data(), result.standardOutput.data(), into.size() * 2);
        });
    }
    std::shared_ptr<platform::SystemAudioStream> startCapture(Recorder& recorder) {
        auto made = capture.makeStream(
            {48000, 2, 10}, sampleQueue,
            [&recorder](const platform::AudioSampleBuffer& buffer) { recorder.add(buffer); },
            [&recorder](const std::string& stopError) {
                std::lock_guard lock(recorder.mutex);
                recorder.stopError = stopError;
                recorder.changed.notify_all();
            });
        EXPECT_TRUE(made) << made.error();
        if (!made) return nullptr;
        EXPECT_EQ(made.value()->startCapture(), std::nullopt);
        return made.value();
    }
    // The default sink's name ("none" when there is none); a failure to ask fails the test.
    std::string outputDevice() {
        const auto device = capture.outputDevice();
        if (!device) {
            ADD_FAILURE() << device.error();
            return "";
        }
        return device->value_or("none");
    }

    PulseAudioServer sound;
    TemporaryDirectory folder;
    LogCapture log{true};
    platform::PulseAudioSystemCapture capture;
    std::shared_ptr<SerialQueue> sampleQueue = std::make_shared<SerialQueue>("com.kavro.test.samples");
};

TEST_F(PulseAudioAdaptersTest, CaptureRecordsTheDefaultSinkAndFollowsANewDefault) {
    EXPECT_EQ(outputDevice(), std::string(PulseAudioServer::sinkName));

    Recorder recorder;
    auto stream = startCapture(recorder);
    ASSERT_TRUE(stream);
    play(1000, 1.0);
    SoundAnalysis heard = analyseRecording(recorder.takeHeard(0.8), 0.8);
    ASSERT_GE(heard.onsetFrame, 0) << "nothing captured";
    EXPECT_NEAR(heard.dominantFrequency, 1000, 10);
    EXPECT_NEAR(decibels(heard.rmsLevel / toneRMS), 0, 1.0);
    EXPECT_LT(heard.longestGapMilliseconds, 50);
    {
        std::lock_guard lock(recorder.mutex);
        ASSERT_FALSE(recorder.formats.empty());
        EXPECT_EQ(recorder.formats[0].sampleRate, 48000);
        EXPECT_EQ(recorder.formats[0].channels, 2u);
        EXPECT_LE(recorder.maximumFrames, 480);  // 10 ms pieces
    }

    // Another sink becomes the default: the capture moves to its monitor.
    ASSERT_TRUE(
        sound.pactl({"load-module", "module-null-sink", "sink_name=kvsink2", "rate=44100", "channels=2"}));
    ASSERT_TRUE(sound.pactl({"set-default-sink", "kvsink2"}));
    std::string sourceOutputs;
    for (const auto deadline = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < deadline;) {
        sound.pactl({"list", "source-outputs"}, &sourceOutputs);
        if (sourceOutputs.find("kvsink2.monitor") != std::string::npos) break;
        std::this_thread::sleep_for(20ms);
    }
    recorder.take();
    play(2000, 1.0, "kvsink2");
    heard = analyseRecording(recorder.takeHeard(0.8), 0.8);
    ASSERT_GE(heard.onsetFrame, 0) << "nothing captured after the default changed:\n" << sourceOutputs;
    EXPECT_NEAR(heard.dominantFrequency, 2000, 10);
    EXPECT_EQ(outputDevice(), std::string("kvsink2"));

    EXPECT_EQ(stream->stopCapture(), std::nullopt);
    // Pieces handed to the sample queue before the stop may still be on it.
    sampleQueue->sync([] {});
    recorder.take();
    play(1000, 0.3);
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(recorder.take().empty());
}

TEST_F(PulseAudioAdaptersTest, PlaybackEngineOnPulseAudioPlaysWithoutGaps) {
    // A feed that itself stalls for longer than the engine's buffer leaves a gap no player could
    // fill, so the gaps are judged on a feed that kept its pace: a busy machine gets a few tries.
    constexpr double onTimeMilliseconds = 20;
    SoundAnalysis heard;
    double feedLateMilliseconds = 0;
    for (int attempt = 0; attempt < 5; ++attempt) {
        auto engine = AudioPlaybackEngine::create({std::make_shared<platform::PulseAudioOutput>(), nullptr});
        engine->configure(48000, 2, 16, 1, SessionGeneration(1));

        std::vector<int16_t> recorded;
        std::thread recording = recordMonitor(2.5, recorded);
        std::this_thread::sleep_for(300ms);
        // 1.5 s of tone in 10 ms datagrams at the pace they would arrive.
        const std::vector<int16_t> tone = sineTone(1000, toneAmplitude, 1.5);
        auto next = std::chrono::steady_clock::now();
        std::chrono::steady_clock::duration late{};
        for (size_t offset = 0; offset < tone.size(); offset += 960) {
            const auto* bytes = reinterpret_cast<const uint8_t*>(tone.data() + offset);
            engine->enqueuePCM(Bytes(bytes, bytes + 1920), SessionGeneration(1));
            next += 10ms;
            std::this_thread::sleep_until(next);
            late = std::max(late, std::chrono::steady_clock::now() - next);
        }
        recording.join();
        engine->stop();
        heard = analyseRecording(recorded, 1.3);
        feedLateMilliseconds = std::chrono::duration<double, std::milli>(late).count();
        if (feedLateMilliseconds <= onTimeMilliseconds) break;
    }

    ASSERT_GE(heard.onsetFrame, 0) << "nothing came out of the sink";
    EXPECT_NEAR(heard.dominantFrequency, 1000, 10);
    EXPECT_NEAR(decibels(heard.rmsLevel / toneRMS), 0, 1.0);
    // Strict for a feed on time; a feed late on every try is charged only for its own stall.
    EXPECT_LT(heard.longestGapMilliseconds, 50 + std::max(0.0, feedLateMilliseconds - onTimeMilliseconds))
        << "the feed ran up to " << feedLateMilliseconds << " ms late";
    EXPECT_THAT(log.messages("AUDIO][PLAY", "INFO"),
                testing::Contains(testing::StartsWith("AudioQueue started generation=1 queued_buffers=5")));
    EXPECT_TRUE(log.messages("AUDIO][PLAY", "WARN").empty());
}

TEST_F(PulseAudioAdaptersTest, BothNoticeWhenTheServerGoes) {
    Recorder recorder;
    auto stream = startCapture(recorder);
    ASSERT_TRUE(stream);
    auto engine = AudioPlaybackEngine::create({std::make_shared<platform::PulseAudioOutput>(), nullptr});
    engine->configure(48000, 2, 16, 1, SessionGeneration(1));
    for (int i = 0; i < 10; ++i) engine->enqueuePCM(Bytes(1920, 0), SessionGeneration(1));
    std::this_thread::sleep_for(300ms);

    ASSERT_EQ(::kill(sound.pid(), SIGKILL), 0);
    {
        std::unique_lock lock(recorder.mutex);
        ASSERT_TRUE(recorder.changed.wait_for(lock, 10s, [&] { return recorder.stopError.has_value(); }));
        EXPECT_THAT(*recorder.stopError, testing::StartsWith("PulseAudio record stream ended: "));
    }
    // The engine's health check finds the output gone and tries again every second.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (log.count("AudioQueueNewOutput failed generation=1") < 2 &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(log.count("AudioQueue health query failed"), 1u);
    EXPECT_GE(log.count("AudioQueueNewOutput failed generation=1"), 2u);
    engine->stop();

    const auto device = capture.outputDevice();
    ASSERT_FALSE(device) << "a device without a sound server: " << device->value_or("none");
    EXPECT_THAT(device.error(), testing::StartsWith("PulseAudio connect: "));
    std::shared_ptr<platform::AudioOutputQueue> queue;
    EXPECT_NE(platform::PulseAudioOutput().newOutput({48000, 4, 2, 16, 1920, 12}, nullptr, queue), 0);
    EXPECT_FALSE(queue);
}

}  // namespace
}  // namespace kavro::test
