// The controller's playback of the peer's sound: keeps a short byte buffer of
// received interleaved 16-bit PCM and feeds an output queue
// (platform/AudioOutput.h) in 10 ms buffers from a fixed pool of 12. It waits
// for 50 ms of sound before it starts, caps the waiting sound at 120 ms by
// dropping the oldest frames, and rebuilds the output, retrying every second,
// when it stops by itself, cannot say whether it runs, refuses a call, or has
// returned no buffer for more than 2 s while some are out. One per process.
//
// All state lives on the worker queue "com.kavro.audio.playback.audioqueue";
// configure and enqueuePCM hand work to it from any thread, stop waits for it
// (inline when called on it). The pump runs every 5 ms and the health check
// every 500 ms while an output exists. Nothing is reported to the caller.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/Executor.h"
#include "model/AudioFormat.h"
#include "platform/AudioOutput.h"

namespace kavro {

class AudioPlaybackEngine : public std::enable_shared_from_this<AudioPlaybackEngine> {
  public:
    static constexpr int64_t bufferDurationMilliseconds = 10;
    static constexpr int64_t prebufferMilliseconds = 50;
    static constexpr int64_t maximumPendingMilliseconds = 120;
    static constexpr size_t allocatedBufferCount = 12;
    static constexpr size_t startBufferCount = 5;
    static constexpr double pumpIntervalSeconds = 0.005;
    static constexpr double healthIntervalSeconds = 0.5;
    static constexpr double retryIntervalSeconds = 1.0;
    static constexpr double stallSeconds = 2.0;
    static constexpr size_t compactionThresholdBytes = 16384;

    struct Options {
        std::shared_ptr<platform::AudioOutput> output;  // required
        std::shared_ptr<Executor> workerQueue;          // default: "com.kavro.audio.playback.audioqueue"
    };

    // What the engine holds now; read on the worker queue.
    struct Status {
        std::optional<KavroAudioFormat> format;
        std::optional<SessionGeneration> generation;
        bool hasOutput = false;
        bool started = false;
        size_t freeBuffers = 0;
        int64_t queuedBuffers = 0;
        size_t unreadBytes = 0;
        bool retryArmed = false;

        bool operator==(const Status&) const = default;
    };

    static std::shared_ptr<AudioPlaybackEngine> create(Options options);
    ~AudioPlaybackEngine();
    AudioPlaybackEngine(const AudioPlaybackEngine&) = delete;
    AudioPlaybackEngine& operator=(const AudioPlaybackEngine&) = delete;

    void configure(int64_t sampleRate, int64_t channels, int64_t bitsPerSample, int64_t formatTag,
                   SessionGeneration generation);
    void enqueuePCM(Bytes pcm, SessionGeneration generation);
    void stop();

    Status status() const;

    // "<decimal>", followed by " ('abcd')" when all four bytes are printable.
    static std::string statusText(platform::AudioStatus status);

    // Sizes in bytes for a format (integer arithmetic).
    static int64_t frameBytes(const KavroAudioFormat& format);
    static int64_t bufferBytes(const KavroAudioFormat& format);
    static int64_t prebufferBytes(const KavroAudioFormat& format);
    static int64_t pendingLimitBytes(const KavroAudioFormat& format);

  private:
    explicit AudioPlaybackEngine(Options options);

    double now() const { return workerQueue_->clock().uptime(); }
    size_t unreadBytes() const { return pendingData_.size() - pendingReadOffset_; }

    // On the worker queue.
    void applyConfiguration(int64_t sampleRate, int64_t channels, int64_t bitsPerSample, int64_t formatTag,
                            SessionGeneration generation);
    void intake(const Bytes& pcm, SessionGeneration generation);
    void trim();
    void compact(bool force);
    void prepare(const std::string& reason);
    void pump();
    void handleReturnedBuffer(const std::shared_ptr<platform::AudioOutputQueue>& queue,
                              const std::shared_ptr<platform::AudioOutputBuffer>& buffer);
    void checkHealth();
    void dispose(bool clearPending);
    void scheduleRetry(const std::string& reason);
    void cancelRetry();
    void stopOnWorker();
    // A failing call: logged, the output rebuilt from pending sound, a retry armed.
    void recover(const std::string& line, const std::string& retryReason);

    std::shared_ptr<platform::AudioOutput> output_;
    std::shared_ptr<Executor> workerQueue_;

    std::shared_ptr<platform::AudioOutputQueue> audioQueue_;
    std::vector<std::shared_ptr<platform::AudioOutputBuffer>> allocatedBuffers_;
    std::vector<std::shared_ptr<platform::AudioOutputBuffer>> freeBuffers_;
    int64_t queuedBufferCount_ = 0;
    bool queueStarted_ = false;
    double lastBufferCompletionUptime_ = 0;
    std::optional<KavroAudioFormat> format_;
    std::optional<SessionGeneration> generation_;
    Bytes pendingData_;
    size_t pendingReadOffset_ = 0;
    TimerHandle pumpTimer_;
    TimerHandle healthTimer_;
    TimerHandle retryTimer_;
};

}  // namespace kavro
