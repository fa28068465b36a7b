#include "audio/AudioPlaybackEngine.h"

#include <algorithm>

#include "base/SynchronousTask.h"
#include "base/ThreadPoolExecutor.h"
#include "runtime/Logger.h"

namespace kavro {

namespace {

constexpr const char* logTag = "AUDIO][PLAY";

std::string generationText(const std::optional<SessionGeneration>& generation) {
    return generation ? std::to_string(generation->rawValue) : "-";
}

}  // namespace

std::string AudioPlaybackEngine::statusText(platform::AudioStatus status) {
    std::string text = std::to_string(status);
    const auto value = static_cast<uint32_t>(status);
    char characters[4];
    for (int i = 0; i < 4; ++i) {
        const auto byte = static_cast<uint8_t>(value >> (24 - 8 * i));
        if (byte < 0x20 || byte > 0x7E) return text;
        characters[i] = static_cast<char>(byte);
    }
    return text + " ('" + std::string(characters, 4) + "')";
}

int64_t AudioPlaybackEngine::frameBytes(const KavroAudioFormat& format) {
    return format.channels * std::max<int64_t>(1, format.bitsPerSample / 8);
}

int64_t AudioPlaybackEngine::bufferBytes(const KavroAudioFormat& format) {
    return std::max<int64_t>(1, frameBytes(format) * (format.sampleRate / 100));
}

int64_t AudioPlaybackEngine::prebufferBytes(const KavroAudioFormat& format) {
    return frameBytes(format) * format.sampleRate * prebufferMilliseconds / 1000;
}

int64_t AudioPlaybackEngine::pendingLimitBytes(const KavroAudioFormat& format) {
    const int64_t frame = frameBytes(format);
    return std::max(frame * (format.sampleRate / 100),
                    frame * format.sampleRate * maximumPendingMilliseconds / 1000);
}

std::shared_ptr<AudioPlaybackEngine> AudioPlaybackEngine::create(Options options) {
    return std::shared_ptr<AudioPlaybackEngine>(new AudioPlaybackEngine(std::move(options)));
}

AudioPlaybackEngine::AudioPlaybackEngine(Options options)
    : output_(std::move(options.output)),
      workerQueue_(options.workerQueue
                       ? std::move(options.workerQueue)
                       : std::make_shared<SerialQueue>("com.kavro.audio.playback.audioqueue")) {}

AudioPlaybackEngine::~AudioPlaybackEngine() {
    pumpTimer_.cancel();
    healthTimer_.cancel();
    retryTimer_.cancel();
    if (audioQueue_) audioQueue_->dispose();
}

void AudioPlaybackEngine::configure(int64_t sampleRate, int64_t channels, int64_t bitsPerSample,
                                    int64_t formatTag, SessionGeneration generation) {
    std::weak_ptr<AudioPlaybackEngine> weak = weak_from_this();
    workerQueue_->post([weak, sampleRate, channels, bitsPerSample, formatTag, generation] {
        if (auto self = weak.lock()) {
            self->applyConfiguration(sampleRate, channels, bitsPerSample, formatTag, generation);
        }
    });
}

void AudioPlaybackEngine::enqueuePCM(Bytes pcm, SessionGeneration generation) {
    std::weak_ptr<AudioPlaybackEngine> weak = weak_from_this();
    workerQueue_->post([weak, pcm = std::move(pcm), generation] {
        if (auto self = weak.lock()) self->intake(pcm, generation);
    });
}

void AudioPlaybackEngine::stop() {
    runSynchronously(*workerQueue_, [this] { stopOnWorker(); });
}

AudioPlaybackEngine::Status AudioPlaybackEngine::status() const {
    Status status;
    status.format = format_;
    status.generation = generation_;
    status.hasOutput = audioQueue_ != nullptr;
    status.started = queueStarted_;
    status.freeBuffers = freeBuffers_.size();
    status.queuedBuffers = queuedBufferCount_;
    status.unreadBytes = unreadBytes();
    status.retryArmed = retryTimer_.isValid();
    return status;
}

void AudioPlaybackEngine::stopOnWorker() {
    cancelRetry();
    dispose(true);
    format_.reset();
    generation_.reset();
}

void AudioPlaybackEngine::applyConfiguration(int64_t sampleRate, int64_t channels, int64_t bitsPerSample,
                                             int64_t formatTag, SessionGeneration generation) {
    if (!isSupportedAudioSampleRate(sampleRate) || (channels != 1 && channels != 2) || formatTag != 1 ||
        bitsPerSample != 16) {
        logMessage("ERROR", logTag,
                   "unsupported format rate=" + std::to_string(sampleRate) +
                       " ch=" + std::to_string(channels) + " bits=" + std::to_string(bitsPerSample) +
                       " tag=" + std::to_string(formatTag));
        return;
    }
    const KavroAudioFormat format{sampleRate, channels, 16, 1};
    if (generation_ == generation && format_ == format && audioQueue_) return;
    cancelRetry();
    dispose(true);
    generation_ = generation;
    format_ = format;
    pendingData_.clear();
    pendingReadOffset_ = 0;
    prepare("configure");
}

void AudioPlaybackEngine::intake(const Bytes& pcm, SessionGeneration generation) {
    if (generation_ != generation || !format_) return;
    const auto frame = static_cast<size_t>(std::max<int64_t>(1, frameBytes(*format_)));
    const size_t usable = pcm.size() - pcm.size() % frame;
    if (usable == 0) return;
    pendingData_.insert(pendingData_.end(), pcm.begin(), pcm.begin() + static_cast<std::ptrdiff_t>(usable));
    trim();
    // While a retry is armed it makes the attempts, once a second: a hundred datagrams a second would
    // each open a connection to a sound server that is gone and log its failure.
    if (!audioQueue_ && !retryTimer_.isValid()) prepare("PCM arrived");
    pump();
}

void AudioPlaybackEngine::trim() {
    const auto limit = static_cast<size_t>(pendingLimitBytes(*format_));
    if (unreadBytes() > limit) {
        const auto frame = static_cast<size_t>(std::max<int64_t>(1, frameBytes(*format_)));
        size_t excess = unreadBytes() - limit;
        excess -= excess % frame;
        pendingReadOffset_ += excess;
    }
    compact(false);
}

void AudioPlaybackEngine::compact(bool force) {
    if (pendingReadOffset_ == 0) return;
    if (pendingData_.empty() || pendingReadOffset_ >= pendingData_.size()) {
        pendingData_.clear();
        pendingReadOffset_ = 0;
        return;
    }
    if (!force && pendingReadOffset_ < compactionThresholdBytes &&
        2 * pendingReadOffset_ < pendingData_.size()) {
        return;
    }
    pendingData_.erase(pendingData_.begin(),
                       pendingData_.begin() + static_cast<std::ptrdiff_t>(pendingReadOffset_));
    pendingReadOffset_ = 0;
}

void AudioPlaybackEngine::prepare(const std::string& reason) {
    if (audioQueue_ || !format_ || !generation_) return;
    const KavroAudioFormat format = *format_;
    const auto bufferSize = static_cast<uint32_t>(bufferBytes(format));
    platform::AudioOutputStreamDescription description;
    description.sampleRate = static_cast<double>(format.sampleRate);
    description.bytesPerFrame = static_cast<uint32_t>(frameBytes(format));
    description.channelsPerFrame = static_cast<uint32_t>(format.channels);
    description.bitsPerChannel = 16;
    description.bufferBytes = bufferSize;
    description.bufferCount = static_cast<uint32_t>(allocatedBufferCount);

    std::weak_ptr<AudioPlaybackEngine> weak = weak_from_this();
    auto worker = workerQueue_;
    std::shared_ptr<platform::AudioOutputQueue> queue;
    platform::AudioStatus status = output_->newOutput(
        description,
        [weak, worker](const std::shared_ptr<platform::AudioOutputQueue>& returnedQueue,
                       const std::shared_ptr<platform::AudioOutputBuffer>& buffer) {
            worker->post([weak, returnedQueue, buffer] {
                if (auto self = weak.lock()) self->handleReturnedBuffer(returnedQueue, buffer);
            });
        },
        queue);
    if (status != platform::audioNoError || !queue) {
        logMessage("WARN", logTag,
                   "AudioQueueNewOutput failed generation=" + generationText(generation_) +
                       " status=" + statusText(status) + " reason=" + reason + " retry=1");
        scheduleRetry("new output failed");
        return;
    }
    std::vector<std::shared_ptr<platform::AudioOutputBuffer>> buffers;
    for (size_t index = 0; index < allocatedBufferCount; ++index) {
        std::shared_ptr<platform::AudioOutputBuffer> buffer;
        status = queue->allocateBuffer(bufferSize, buffer);
        if (status != platform::audioNoError || !buffer) {
            logMessage("WARN", logTag,
                       "AudioQueueAllocateBuffer failed index=" + std::to_string(index) +
                           " status=" + statusText(status) + " retry=1");
            queue->dispose();
            scheduleRetry("buffer allocation failed");
            return;
        }
        buffers.push_back(std::move(buffer));
    }
    status = queue->setVolume(1.0f);
    if (status != platform::audioNoError) {
        logMessage("WARN", logTag, "AudioQueueSetParameter(volume) failed status=" + statusText(status));
    }
    audioQueue_ = queue;
    allocatedBuffers_ = buffers;
    freeBuffers_ = std::move(buffers);
    queuedBufferCount_ = 0;
    queueStarted_ = false;
    lastBufferCompletionUptime_ = now();
    cancelRetry();

    pumpTimer_.cancel();
    pumpTimer_ = workerQueue_->postRepeating(pumpIntervalSeconds, [weak] {
        if (auto self = weak.lock()) self->pump();
    });
    healthTimer_.cancel();
    healthTimer_ = workerQueue_->postRepeating(healthIntervalSeconds, [weak] {
        if (auto self = weak.lock()) self->checkHealth();
    });
    logInfo(logTag, "AudioQueue prepared generation=" + generationText(generation_) + " reason=" + reason +
                        " stream=" + std::to_string(format.sampleRate) + "Hz/" +
                        std::to_string(format.channels) +
                        "ch/int16 buffers=12x10ms prebuffer_ms=50 max_pending_ms=120");
}

void AudioPlaybackEngine::pump() {
    if (!format_ || !audioQueue_) return;
    const KavroAudioFormat format = *format_;
    if (!queueStarted_ && unreadBytes() < static_cast<size_t>(prebufferBytes(format))) return;
    const auto bufferSize = static_cast<size_t>(bufferBytes(format));
    const auto frame = static_cast<size_t>(std::max<int64_t>(1, frameBytes(format)));
    while (!freeBuffers_.empty() && unreadBytes() >= bufferSize) {
        auto buffer = freeBuffers_.back();
        freeBuffers_.pop_back();
        if (bufferSize % frame != 0 || buffer->data.size() < bufferSize) {
            freeBuffers_.push_back(std::move(buffer));
            break;
        }
        std::copy_n(pendingData_.begin() + static_cast<std::ptrdiff_t>(pendingReadOffset_), bufferSize,
                    buffer->data.begin());
        pendingReadOffset_ += bufferSize;
        buffer->byteSize = static_cast<uint32_t>(bufferSize);
        const platform::AudioStatus status = audioQueue_->enqueueBuffer(buffer);
        if (status != platform::audioNoError) {
            freeBuffers_.push_back(std::move(buffer));
            recover("AudioQueueEnqueueBuffer failed status=" + statusText(status) + " retry=1",
                    "enqueue failed");
            return;
        }
        queuedBufferCount_ += 1;
    }
    compact(false);
    if (queueStarted_ || queuedBufferCount_ < static_cast<int64_t>(startBufferCount)) return;
    uint32_t primedFrames = 0;
    platform::AudioStatus status = audioQueue_->prime(primedFrames);
    if (status != platform::audioNoError) {
        recover("AudioQueuePrime failed status=" + statusText(status) + " retry=1", "prime failed");
        return;
    }
    status = audioQueue_->start();
    if (status != platform::audioNoError) {
        recover("AudioQueueStart failed status=" + statusText(status) + " reason=output-unavailable retry=1",
                "start failed");
        return;
    }
    queueStarted_ = true;
    lastBufferCompletionUptime_ = now();
    logInfo(logTag, "AudioQueue started generation=" + generationText(generation_) +
                        " queued_buffers=" + std::to_string(queuedBufferCount_) +
                        " primed_frames=" + std::to_string(primedFrames));
}

void AudioPlaybackEngine::handleReturnedBuffer(const std::shared_ptr<platform::AudioOutputQueue>& queue,
                                               const std::shared_ptr<platform::AudioOutputBuffer>& buffer) {
    if (!audioQueue_ || queue != audioQueue_) return;
    if (std::find(allocatedBuffers_.begin(), allocatedBuffers_.end(), buffer) == allocatedBuffers_.end())
        return;
    queuedBufferCount_ = std::max<int64_t>(0, queuedBufferCount_ - 1);
    if (std::find(freeBuffers_.begin(), freeBuffers_.end(), buffer) == freeBuffers_.end()) {
        freeBuffers_.push_back(buffer);
    }
    lastBufferCompletionUptime_ = now();
    pump();
}

void AudioPlaybackEngine::checkHealth() {
    if (!audioQueue_) return;
    uint32_t running = 0;
    const platform::AudioStatus status = audioQueue_->isRunning(running);
    if (status != platform::audioNoError) {
        recover("AudioQueue health query failed status=" + statusText(status) + " retry=1",
                "health query failed");
        return;
    }
    if (queueStarted_ && running == 0) {
        recover("AudioQueue stopped unexpectedly reason=output-device-reset retry=1", "queue stopped");
        return;
    }
    const double silence = now() - lastBufferCompletionUptime_;
    if (queueStarted_ && queuedBufferCount_ >= 1 && silence > stallSeconds) {
        recover("AudioQueue stalled queued_buffers=" + std::to_string(queuedBufferCount_) +
                    " silence_ms=" + std::to_string(static_cast<int64_t>(silence * 1000)) +
                    " reason=output-device-unavailable retry=1",
                "callback stalled");
    }
}

void AudioPlaybackEngine::recover(const std::string& line, const std::string& retryReason) {
    logMessage("WARN", logTag, line);
    dispose(false);
    scheduleRetry(retryReason);
}

void AudioPlaybackEngine::dispose(bool clearPending) {
    pumpTimer_.cancel();
    pumpTimer_ = TimerHandle();
    healthTimer_.cancel();
    healthTimer_ = TimerHandle();
    if (audioQueue_) {
        (void)audioQueue_->stop();
        (void)audioQueue_->reset();
        (void)audioQueue_->dispose();
    }
    audioQueue_.reset();
    allocatedBuffers_.clear();
    freeBuffers_.clear();
    queuedBufferCount_ = 0;
    queueStarted_ = false;
    lastBufferCompletionUptime_ = now();
    if (clearPending) {
        pendingData_.clear();
        pendingReadOffset_ = 0;
    } else if (format_) {
        trim();
        compact(true);
    }
}

void AudioPlaybackEngine::scheduleRetry(const std::string& reason) {
    if (retryTimer_.isValid() || !generation_ || !format_) return;
    std::weak_ptr<AudioPlaybackEngine> weak = weak_from_this();
    retryTimer_ = workerQueue_->postRepeating(retryIntervalSeconds, [weak, reason] {
        auto self = weak.lock();
        if (!self) return;
        if (self->audioQueue_ || !self->generation_ || !self->format_) {
            self->cancelRetry();
            return;
        }
        self->prepare("retry after " + reason);
    });
}

void AudioPlaybackEngine::cancelRetry() {
    retryTimer_.cancel();
    retryTimer_ = TimerHandle();
}

}  // namespace kavro
