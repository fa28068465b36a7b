#include "platform/linux/pulseaudio/PulseAudioOutput.h"

#include <algorithm>
#include <deque>

#include "platform/linux/pulseaudio/PulseAudioConnection.h"

namespace kavro::platform {

namespace {

constexpr pa_usec_t positionPollMicroseconds = 10000;
constexpr uint32_t targetLatencyBuffers = 4;

class PulseAudioOutputQueue final : public AudioOutputQueue,
                                    public std::enable_shared_from_this<PulseAudioOutputQueue> {
  public:
    PulseAudioOutputQueue(std::unique_ptr<PulseAudioConnection> connection,
                          const AudioOutputStreamDescription& description,
                          AudioOutput::BufferReturnHandler handler)
        : connection_(std::move(connection)), description_(description), handler_(std::move(handler)) {}

    ~PulseAudioOutputQueue() override { dispose(); }

    // Under no lock; the stream is connected corked to the default sink.
    AudioStatus connect() {
        PulseAudioConnection::Lock lock(*connection_);
        const pa_sample_spec spec{PA_SAMPLE_S16LE, static_cast<uint32_t>(description_.sampleRate),
                                  static_cast<uint8_t>(description_.channelsPerFrame)};
        stream_ = pa_stream_new(connection_->context(), "remote audio", &spec, nullptr);
        if (!stream_) return pa_context_errno(connection_->context());
        pa_stream_set_state_callback(stream_, stateChanged, this);

        const uint32_t buffer = description_.bufferBytes;
        const uint32_t count = std::max<uint32_t>(1, description_.bufferCount);
        pa_buffer_attr attributes{};
        attributes.maxlength = buffer * count;
        attributes.tlength = buffer * std::min(count, targetLatencyBuffers);
        attributes.prebuf = buffer;
        attributes.minreq = buffer;
        attributes.fragsize = static_cast<uint32_t>(-1);
        if (pa_stream_connect_playback(
                stream_, nullptr, &attributes,
                static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY), nullptr,
                nullptr) < 0) {
            return pa_context_errno(connection_->context());
        }
        const bool settled = connection_->waitFor([this] {
            const pa_stream_state_t state = pa_stream_get_state(stream_);
            return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
        });
        if (!settled) return PA_ERR_TIMEOUT;
        if (pa_stream_get_state(stream_) != PA_STREAM_READY) return connection_->errorCode();
        positionTimer_ = pa_context_rttime_new(
            connection_->context(), PulseAudioConnection::monotonicMicroseconds() + positionPollMicroseconds,
            pollPosition, this);
        return audioNoError;
    }

    AudioStatus allocateBuffer(uint32_t capacity, std::shared_ptr<AudioOutputBuffer>& buffer) override {
        if (capacity == 0) return PA_ERR_INVALID;
        buffer = std::make_shared<AudioOutputBuffer>(capacity);
        return audioNoError;
    }

    AudioStatus setVolume(float volume) override {
        if (!connection_) return PA_ERR_BADSTATE;
        PulseAudioConnection::Lock lock(*connection_);
        if (const AudioStatus status = usableStatus(); status != audioNoError) return status;
        pa_cvolume levels;
        pa_cvolume_set(&levels, static_cast<unsigned>(description_.channelsPerFrame),
                       pa_sw_volume_from_linear(std::clamp(volume, 0.0f, 1.0f)));
        return complete(pa_context_set_sink_input_volume(connection_->context(), pa_stream_get_index(stream_),
                                                         &levels, contextSuccess, this));
    }

    AudioStatus enqueueBuffer(const std::shared_ptr<AudioOutputBuffer>& buffer) override {
        if (!connection_) return PA_ERR_BADSTATE;
        PulseAudioConnection::Lock lock(*connection_);
        if (const AudioStatus status = usableStatus(); status != audioNoError) return status;
        if (!buffer || buffer->byteSize > buffer->data.size()) return PA_ERR_INVALID;
        if (pa_stream_write(stream_, buffer->data.data(), buffer->byteSize, nullptr, 0, PA_SEEK_RELATIVE) <
            0) {
            return pa_context_errno(connection_->context());
        }
        written_ += buffer->byteSize;
        pending_.push_back({buffer, written_});
        return audioNoError;
    }

    AudioStatus prime(uint32_t& framesPrepared) override {
        if (!connection_) return PA_ERR_BADSTATE;
        PulseAudioConnection::Lock lock(*connection_);
        if (const AudioStatus status = usableStatus(); status != audioNoError) return status;
        const uint64_t unread = written_ - std::min(written_, readPosition_);
        framesPrepared = static_cast<uint32_t>(unread / std::max<uint32_t>(1, description_.bytesPerFrame));
        return audioNoError;
    }

    AudioStatus start() override {
        if (!connection_) return PA_ERR_BADSTATE;
        PulseAudioConnection::Lock lock(*connection_);
        if (const AudioStatus status = usableStatus(); status != audioNoError) return status;
        return complete(pa_stream_cork(stream_, 0, streamSuccess, this));
    }

    AudioStatus stop() override {
        if (!connection_) return PA_ERR_BADSTATE;
        PulseAudioConnection::Lock lock(*connection_);
        if (const AudioStatus status = usableStatus(); status != audioNoError) return status;
        const AudioStatus corked = complete(pa_stream_cork(stream_, 1, streamSuccess, this));
        if (corked != audioNoError) return corked;
        return discardQueued();
    }

    AudioStatus reset() override {
        if (!connection_) return PA_ERR_BADSTATE;
        PulseAudioConnection::Lock lock(*connection_);
        if (const AudioStatus status = usableStatus(); status != audioNoError) return status;
        return discardQueued();
    }

    AudioStatus dispose() override {
        if (!connection_) return audioNoError;
        {
            PulseAudioConnection::Lock lock(*connection_);
            if (positionTimer_) connection_->api()->time_free(positionTimer_);
            positionTimer_ = nullptr;
            pending_.clear();
            if (stream_) {
                pa_stream_set_state_callback(stream_, nullptr, nullptr);
                if (pa_stream_get_state(stream_) == PA_STREAM_READY) pa_stream_disconnect(stream_);
                pa_stream_unref(stream_);
                stream_ = nullptr;
            }
        }
        connection_.reset();
        return audioNoError;
    }

    AudioStatus isRunning(uint32_t& running) override {
        if (!connection_) return PA_ERR_BADSTATE;
        PulseAudioConnection::Lock lock(*connection_);
        if (!connection_->isReady()) return connection_->errorCode();
        running =
            stream_ && pa_stream_get_state(stream_) == PA_STREAM_READY && pa_stream_is_corked(stream_) == 0;
        return audioNoError;
    }

  private:
    struct Pending {
        std::shared_ptr<AudioOutputBuffer> buffer;
        uint64_t endOffset = 0;
    };

    // Under the lock.
    AudioStatus usableStatus() const {
        if (!connection_->isReady()) return connection_->errorCode();
        if (!stream_ || pa_stream_get_state(stream_) != PA_STREAM_READY) return PA_ERR_BADSTATE;
        return audioNoError;
    }

    AudioStatus complete(pa_operation* operation) {
        operationSucceeded_ = false;
        if (!connection_->waitFor(operation)) {
            return connection_->isReady() ? PA_ERR_TIMEOUT : connection_->errorCode();
        }
        return operationSucceeded_ ? audioNoError : pa_context_errno(connection_->context());
    }

    AudioStatus discardQueued() {
        const AudioStatus status = complete(pa_stream_flush(stream_, streamSuccess, this));
        pending_.clear();
        readPosition_ = written_;
        return status;
    }

    static void stateChanged(pa_stream*, void* userData) {
        static_cast<PulseAudioOutputQueue*>(userData)->connection_->signal();
    }
    static void streamSuccess(pa_stream*, int success, void* userData) {
        auto* self = static_cast<PulseAudioOutputQueue*>(userData);
        self->operationSucceeded_ = success != 0;
        self->connection_->signal();
    }
    static void contextSuccess(pa_context*, int success, void* userData) {
        auto* self = static_cast<PulseAudioOutputQueue*>(userData);
        self->operationSucceeded_ = success != 0;
        self->connection_->signal();
    }

    static void pollPosition(pa_mainloop_api*, pa_time_event* event, const struct timeval*, void* userData) {
        auto* self = static_cast<PulseAudioOutputQueue*>(userData);
        if (self->stream_ && !self->pending_.empty() && !self->positionRequested_ &&
            pa_stream_get_state(self->stream_) == PA_STREAM_READY) {
            const PulseOperation operation(
                pa_stream_update_timing_info(self->stream_, positionUpdated, self));
            if (operation) self->positionRequested_ = true;
        }
        pa_context_rttime_restart(self->connection_->context(), event,
                                  PulseAudioConnection::monotonicMicroseconds() + positionPollMicroseconds);
    }

    static void positionUpdated(pa_stream* stream, int success, void* userData) {
        auto* self = static_cast<PulseAudioOutputQueue*>(userData);
        self->positionRequested_ = false;
        if (!success || stream != self->stream_) return;
        const pa_timing_info* timing = pa_stream_get_timing_info(stream);
        if (!timing || timing->read_index_corrupt || timing->read_index < 0) return;
        self->readPosition_ = static_cast<uint64_t>(timing->read_index);
        auto queue = self->weak_from_this().lock();
        while (!self->pending_.empty() && self->pending_.front().endOffset <= self->readPosition_) {
            auto buffer = std::move(self->pending_.front().buffer);
            self->pending_.pop_front();
            if (queue && self->handler_) self->handler_(queue, buffer);
        }
    }

    std::unique_ptr<PulseAudioConnection> connection_;
    AudioOutputStreamDescription description_;
    AudioOutput::BufferReturnHandler handler_;
    pa_stream* stream_ = nullptr;
    pa_time_event* positionTimer_ = nullptr;
    std::deque<Pending> pending_;
    uint64_t written_ = 0;
    uint64_t readPosition_ = 0;
    bool positionRequested_ = false;
    bool operationSucceeded_ = false;
};

}  // namespace

AudioStatus PulseAudioOutput::newOutput(const AudioOutputStreamDescription& description,
                                        BufferReturnHandler handler,
                                        std::shared_ptr<AudioOutputQueue>& queue) {
    const pa_sample_spec spec{PA_SAMPLE_S16LE, static_cast<uint32_t>(description.sampleRate),
                              static_cast<uint8_t>(description.channelsPerFrame)};
    if (description.bitsPerChannel != 16 || description.sampleRate < 1 ||
        description.channelsPerFrame > PA_CHANNELS_MAX || !pa_sample_spec_valid(&spec) ||
        description.bufferBytes == 0) {
        return PA_ERR_INVALID;
    }
    int code = PA_OK;
    std::string error;
    auto connection = PulseAudioConnection::open("Kavro remote audio", "kavro-pa-play", code, error);
    if (!connection) return code;
    auto output =
        std::make_shared<PulseAudioOutputQueue>(std::move(connection), description, std::move(handler));
    if (const AudioStatus status = output->connect(); status != audioNoError) {
        output->dispose();
        return status;
    }
    queue = output;
    return audioNoError;
}

}  // namespace kavro::platform
