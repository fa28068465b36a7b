#include "platform/linux/pulseaudio/PulseAudioSystemCapture.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

#include "platform/linux/pulseaudio/PulseAudioConnection.h"

namespace kavro::platform {

namespace {

constexpr const char* clientName = "Kavro system audio capture";

class PulseAudioSystemStream final : public SystemAudioStream,
                                     public std::enable_shared_from_this<PulseAudioSystemStream> {
  public:
    PulseAudioSystemStream(std::unique_ptr<PulseAudioConnection> connection,
                           const SystemAudioStreamConfiguration& configuration,
                           std::shared_ptr<Executor> sampleQueue,
                           SystemAudioCapture::SampleHandler sampleHandler,
                           SystemAudioCapture::StopHandler stopHandler)
        : connection_(std::move(connection)),
          configuration_(configuration),
          sampleQueue_(std::move(sampleQueue)),
          sampleHandler_(std::move(sampleHandler)),
          stopHandler_(std::move(stopHandler)) {}

    ~PulseAudioSystemStream() override {
        stopCapture();
        connection_.reset();
    }

    std::optional<std::string> startCapture() override {
        PulseAudioConnection::Lock lock(*connection_);
        if (stream_) return std::nullopt;
        int code = PA_OK;
        PulseAudioDefaultSink sink;
        if (!queryDefaultSink(*connection_, sink, code)) {
            return PulseAudioConnection::describe("server information", code);
        }
        if (sink.monitorSourceName.empty()) return std::string("PulseAudio has no output device");

        // The sink's own kind when the capture service reads it directly; the server converts the rest.
        const pa_sample_format_t format =
            sink.sampleSpec.format == PA_SAMPLE_S16NE || sink.sampleSpec.format == PA_SAMPLE_FLOAT32NE
                ? sink.sampleSpec.format
                : PA_SAMPLE_FLOAT32NE;
        sampleSpec_ = {format, static_cast<uint32_t>(configuration_.sampleRate),
                       static_cast<uint8_t>(configuration_.channels)};
        if (!pa_sample_spec_valid(&sampleSpec_)) return std::string("PulseAudio record format is invalid");
        pa_stream* stream = pa_stream_new(connection_->context(), "system output", &sampleSpec_, nullptr);
        if (!stream)
            return PulseAudioConnection::describe("record stream", pa_context_errno(connection_->context()));
        stream_ = stream;
        pa_stream_set_state_callback(stream_, streamStateChanged, this);
        pa_stream_set_read_callback(stream_, dataAvailable, this);

        pa_buffer_attr attributes{};
        attributes.maxlength = static_cast<uint32_t>(-1);
        attributes.fragsize = static_cast<uint32_t>(
            pa_usec_to_bytes(static_cast<pa_usec_t>(configuration_.bufferMilliseconds) * 1000, &sampleSpec_));
        attributes.tlength = attributes.prebuf = attributes.minreq = static_cast<uint32_t>(-1);
        if (pa_stream_connect_record(stream_, sink.monitorSourceName.c_str(), &attributes,
                                     PA_STREAM_ADJUST_LATENCY) < 0) {
            const int error = pa_context_errno(connection_->context());
            releaseStream();
            return PulseAudioConnection::describe("record connect", error);
        }
        const bool settled = connection_->waitFor([this] {
            const pa_stream_state_t state = pa_stream_get_state(stream_);
            return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
        });
        if (!settled || pa_stream_get_state(stream_) != PA_STREAM_READY) {
            const int error = settled ? connection_->errorCode() : PA_ERR_TIMEOUT;
            releaseStream();
            return PulseAudioConnection::describe("record connect", error);
        }
        followedSinkName_ = sink.sinkName;
        capturing_ = true;
        pa_context_set_subscribe_callback(connection_->context(), serverChanged, this);
        const PulseOperation subscription(
            pa_context_subscribe(connection_->context(), PA_SUBSCRIPTION_MASK_SERVER, nullptr, nullptr));
        return std::nullopt;
    }

    std::optional<std::string> stopCapture() override {
        PulseAudioConnection::Lock lock(*connection_);
        if (!stream_) return std::nullopt;
        pa_context_set_subscribe_callback(connection_->context(), nullptr, nullptr);
        capturing_ = false;
        releaseStream();
        return std::nullopt;
    }

  private:
    // Under the lock.
    void releaseStream() {
        capturing_ = false;
        if (!stream_) return;
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_stream_set_read_callback(stream_, nullptr, nullptr);
        if (pa_stream_get_state(stream_) == PA_STREAM_READY ||
            pa_stream_get_state(stream_) == PA_STREAM_CREATING) {
            pa_stream_disconnect(stream_);
        }
        pa_stream_unref(stream_);
        stream_ = nullptr;
    }

    void reportStop(const std::string& error) {
        if (stopReported_.exchange(true)) return;
        if (stopHandler_) stopHandler_(error);
    }

    static void streamStateChanged(pa_stream* stream, void* userData) {
        auto* self = static_cast<PulseAudioSystemStream*>(userData);
        self->connection_->signal();
        const pa_stream_state_t state = pa_stream_get_state(stream);
        if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) {
            // A stream that never became ready is startCapture's failure, not a stop.
            if (!self->capturing_) return;
            const int code = self->connection_->isReady() ? PA_ERR_KILLED : self->connection_->errorCode();
            self->reportStop(PulseAudioConnection::describe("record stream ended", code));
        }
    }

    static void dataAvailable(pa_stream* stream, size_t, void* userData) {
        auto* self = static_cast<PulseAudioSystemStream*>(userData);
        for (;;) {
            const void* data = nullptr;
            size_t length = 0;
            if (pa_stream_peek(stream, &data, &length) < 0 || length == 0) return;
            // A hole (no data for a stretch) is skipped: the sender sees the gap as lost sound.
            if (data) self->deliver(static_cast<const uint8_t*>(data), length);
            pa_stream_drop(stream);
        }
    }

    void deliver(const uint8_t* data, size_t length) {
        const size_t frameBytes = pa_frame_size(&sampleSpec_);
        const size_t pieceBytes = std::max<size_t>(
            frameBytes,
            pa_usec_to_bytes(static_cast<pa_usec_t>(configuration_.bufferMilliseconds) * 1000, &sampleSpec_));
        length -= length % frameBytes;
        for (size_t offset = 0; offset < length; offset += pieceBytes) {
            const size_t count = std::min(pieceBytes, length - offset);
            AudioSampleBuffer buffer;
            buffer.sampleRate = sampleSpec_.rate;
            buffer.channels = sampleSpec_.channels;
            buffer.formatID = audioFormatLinearPCM;
            buffer.formatFlags = audioFormatFlagIsPacked |
                                 (sampleSpec_.format == PA_SAMPLE_FLOAT32NE ? audioFormatFlagIsFloat
                                                                            : audioFormatFlagIsSignedInteger);
            buffer.bitsPerChannel = static_cast<uint32_t>(pa_sample_size(&sampleSpec_) * 8);
            buffer.frameCount = static_cast<int64_t>(count / frameBytes);
            buffer.buffers.emplace_back(data + offset, data + offset + count);
            std::weak_ptr<PulseAudioSystemStream> weak = weak_from_this();
            sampleQueue_->post([weak, buffer = std::move(buffer)] {
                if (auto self = weak.lock()) {
                    if (self->sampleHandler_) self->sampleHandler_(buffer);
                }
            });
        }
    }

    // The default sink changed: follow it to its monitor.
    static void serverChanged(pa_context* context, pa_subscription_event_type_t, uint32_t, void* userData) {
        auto* self = static_cast<PulseAudioSystemStream*>(userData);
        const PulseOperation operation(pa_context_get_server_info(
            context,
            [](pa_context* context, const pa_server_info* info, void* userData) {
                auto* self = static_cast<PulseAudioSystemStream*>(userData);
                if (!info || !info->default_sink_name || !self->stream_) return;
                const std::string name = info->default_sink_name;
                if (name == self->followedSinkName_) return;
                self->followedSinkName_ = name;
                const PulseOperation lookup(pa_context_get_sink_info_by_name(
                    context, name.c_str(),
                    [](pa_context* context, const pa_sink_info* sink, int end, void* userData) {
                        auto* self = static_cast<PulseAudioSystemStream*>(userData);
                        if (end || !sink || !sink->monitor_source_name || !self->stream_) return;
                        const PulseOperation move(pa_context_move_source_output_by_name(
                            context, pa_stream_get_index(self->stream_), sink->monitor_source_name, nullptr,
                            nullptr));
                    },
                    self));
            },
            self));
    }

    std::unique_ptr<PulseAudioConnection> connection_;
    SystemAudioStreamConfiguration configuration_;
    std::shared_ptr<Executor> sampleQueue_;
    SystemAudioCapture::SampleHandler sampleHandler_;
    SystemAudioCapture::StopHandler stopHandler_;
    pa_sample_spec sampleSpec_{};
    pa_stream* stream_ = nullptr;
    std::string followedSinkName_;
    bool capturing_ = false;  // under the lock
    std::atomic<bool> stopReported_{false};
};

}  // namespace

Result<std::optional<std::string>> PulseAudioSystemCapture::outputDevice() {
    using Answer = Result<std::optional<std::string>>;
    int code = PA_OK;
    std::string error;
    auto connection = PulseAudioConnection::open(clientName, "kavro-pa-query", code, error);
    if (!connection) return Answer::failure(error);
    PulseAudioConnection::Lock lock(*connection);
    PulseAudioDefaultSink sink;
    if (!queryDefaultSink(*connection, sink, code))
        return Answer::failure(PulseAudioConnection::describe("server information", code));
    if (sink.sinkName.empty()) return std::optional<std::string>();
    return std::optional<std::string>(sink.sinkName);
}

Result<std::shared_ptr<SystemAudioStream>> PulseAudioSystemCapture::makeStream(
    const SystemAudioStreamConfiguration& configuration, std::shared_ptr<Executor> sampleQueue,
    SampleHandler sampleHandler, StopHandler stopHandler) {
    using Answer = Result<std::shared_ptr<SystemAudioStream>>;
    if (configuration.sampleRate < 1 || configuration.sampleRate > PA_RATE_MAX ||
        configuration.channels < 1 || configuration.channels > PA_CHANNELS_MAX) {
        return Answer::failure("PulseAudio record format is invalid");
    }
    int code = PA_OK;
    std::string error;
    auto connection = PulseAudioConnection::open(clientName, "kavro-pa-capture", code, error);
    if (!connection) return Answer::failure(error);
    return std::shared_ptr<SystemAudioStream>(
        std::make_shared<PulseAudioSystemStream>(std::move(connection), configuration, std::move(sampleQueue),
                                                 std::move(sampleHandler), std::move(stopHandler)));
}

}  // namespace kavro::platform
