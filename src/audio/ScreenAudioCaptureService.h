// System audio capture of the controlled side: records what this machine
// plays (platform/SystemAudioCapture.h), converts every delivered buffer to
// interleaved 16-bit stereo at 48000 Hz and hands it on as a
// CapturedAudioChunk, reporting set-up and failures as events. One per
// process, started for each session generation; a start always ends the
// previous run first.
//
// A run outlives its sound server: when the stream cannot be made or started,
// when there is no output device to record, or when the stream ends by itself
// (the server went away), the set-up is tried again every retrySeconds until
// the run is stopped. The first failure of an outage is reported as an error,
// the attempts after it say nothing, and the run that records again reports
// started once more.
//
// start and stop take the lock and return; the stream is built and stopped by
// tasks on a background queue. Buffers and the chunk handler run on
// "com.kavro.audio.capture.samples". Events other than stopped reach the
// handler only while their run is the current one; handlers are called
// outside the lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/Executor.h"
#include "model/AudioFormat.h"
#include "platform/SystemAudioCapture.h"

namespace kavro {

struct ScreenAudioCaptureConfiguration {
    SessionGeneration generation;
    int64_t sampleRate = 48000;
    int64_t channels = 2;
};

struct ScreenAudioCaptureEvent {
    enum class Kind { error, prepared, started, stopped };
    Kind kind = Kind::stopped;
    std::string text;  // error only

    static ScreenAudioCaptureEvent error(std::string text) { return {Kind::error, std::move(text)}; }
    static ScreenAudioCaptureEvent prepared() { return {Kind::prepared, {}}; }
    static ScreenAudioCaptureEvent started() { return {Kind::started, {}}; }
    static ScreenAudioCaptureEvent stopped() { return {Kind::stopped, {}}; }

    bool operator==(const ScreenAudioCaptureEvent&) const = default;
};

class ScreenAudioCaptureService : public std::enable_shared_from_this<ScreenAudioCaptureService> {
  public:
    using ChunkHandler = std::function<void(CapturedAudioChunk)>;
    using EventHandler = std::function<void(const ScreenAudioCaptureEvent&, SessionGeneration)>;

    static constexpr int64_t bufferMilliseconds = 10;
    static constexpr double retrySeconds = 1.0;
    static constexpr const char* startFailedPrefix = "ScreenCaptureKit audio start failed: ";
    static constexpr const char* stoppedPrefix = "ScreenCaptureKit audio stopped: ";

    struct Options {
        std::shared_ptr<platform::SystemAudioCapture> capture;  // required
        std::shared_ptr<Executor> sampleQueue;                  // default: "com.kavro.audio.capture.samples"
        std::shared_ptr<Executor> taskQueue;                    // default: "com.kavro.audio.capture.tasks"
    };

    static std::shared_ptr<ScreenAudioCaptureService> create(Options options);
    ScreenAudioCaptureService(const ScreenAudioCaptureService&) = delete;
    ScreenAudioCaptureService& operator=(const ScreenAudioCaptureService&) = delete;

    void start(ScreenAudioCaptureConfiguration configuration, ChunkHandler chunkHandler,
               EventHandler eventHandler);
    void stop();

  private:
    explicit ScreenAudioCaptureService(Options options);

    // Under the lock: the run is still wanted.
    bool isCurrentLocked(SessionGeneration generation, uint64_t run) const;
    void emit(const ScreenAudioCaptureEvent& event, SessionGeneration generation, uint64_t run);
    void setUp(ScreenAudioCaptureConfiguration configuration, uint64_t run);
    // The run does not record (error: why, none when there is nothing to say): the first error of
    // an outage is reported, and the set-up is tried again after retrySeconds.
    void fail(const ScreenAudioCaptureConfiguration& configuration, uint64_t run,
              std::optional<std::string> error);
    // Ends what is left of the run's last stream and sets the run up again.
    void retry(const ScreenAudioCaptureConfiguration& configuration, uint64_t run);
    void handleBuffer(const platform::AudioSampleBuffer& buffer, uint64_t run);
    void handleStreamStop(const std::string& error, uint64_t run);

    std::shared_ptr<platform::SystemAudioCapture> capture_;
    std::shared_ptr<Executor> sampleQueue_;
    std::shared_ptr<Executor> taskQueue_;

    mutable std::mutex lock_;
    std::shared_ptr<platform::SystemAudioStream> stream_;
    std::optional<SessionGeneration> generation_;
    ScreenAudioCaptureConfiguration configuration_;
    ChunkHandler chunkHandler_;
    EventHandler eventHandler_;
    bool stopping_ = true;
    bool unsupportedFormatLogged_ = false;
    // The current run has reported an error and not recorded since.
    bool outageReported_ = false;
    // The last stream ended by itself (its server went away); its retry is on its way.
    bool streamEnded_ = false;
    // Counts starts, so that a stream of an earlier run is told apart from the current one.
    uint64_t run_ = 0;
};

}  // namespace kavro
