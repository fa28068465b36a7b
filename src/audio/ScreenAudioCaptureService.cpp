#include "audio/ScreenAudioCaptureService.h"

#include "audio/ScreenAudioPCMConverter.h"
#include "base/ThreadPoolExecutor.h"
#include "runtime/Logger.h"

namespace kavro {

namespace {
const KavroAudioFormat chunkFormat{48000, 2, 16, 1};
}

std::shared_ptr<ScreenAudioCaptureService> ScreenAudioCaptureService::create(Options options) {
    return std::shared_ptr<ScreenAudioCaptureService>(new ScreenAudioCaptureService(std::move(options)));
}

ScreenAudioCaptureService::ScreenAudioCaptureService(Options options)
    : capture_(std::move(options.capture)),
      sampleQueue_(options.sampleQueue ? std::move(options.sampleQueue)
                                       : std::make_shared<SerialQueue>("com.kavro.audio.capture.samples")),
      taskQueue_(options.taskQueue ? std::move(options.taskQueue)
                                   : std::make_shared<SerialQueue>("com.kavro.audio.capture.tasks")) {}

void ScreenAudioCaptureService::start(ScreenAudioCaptureConfiguration configuration,
                                      ChunkHandler chunkHandler, EventHandler eventHandler) {
    stop();
    uint64_t run = 0;
    {
        std::lock_guard lock(lock_);
        generation_ = configuration.generation;
        configuration_ = configuration;
        chunkHandler_ = std::move(chunkHandler);
        eventHandler_ = std::move(eventHandler);
        stopping_ = false;
        unsupportedFormatLogged_ = false;
        outageReported_ = false;
        streamEnded_ = false;
        run = ++run_;
    }
    std::weak_ptr<ScreenAudioCaptureService> weak = weak_from_this();
    taskQueue_->post([weak, configuration, run] {
        if (auto self = weak.lock()) self->setUp(configuration, run);
    });
}

void ScreenAudioCaptureService::stop() {
    std::shared_ptr<platform::SystemAudioStream> stream;
    std::optional<SessionGeneration> generation;
    EventHandler handler;
    {
        std::lock_guard lock(lock_);
        stream = std::move(stream_);
        stream_.reset();
        generation = generation_;
        handler = std::move(eventHandler_);
        generation_.reset();
        chunkHandler_ = nullptr;
        eventHandler_ = nullptr;
        stopping_ = true;
    }
    if (!stream) return;
    taskQueue_->post([stream, generation, handler] {
        (void)stream->stopCapture();  // a failure to stop changes nothing
        if (handler && generation) handler(ScreenAudioCaptureEvent::stopped(), *generation);
    });
}

bool ScreenAudioCaptureService::isCurrentLocked(SessionGeneration generation, uint64_t run) const {
    return generation_ == generation && !stopping_ && run_ == run;
}

void ScreenAudioCaptureService::emit(const ScreenAudioCaptureEvent& event, SessionGeneration generation,
                                     uint64_t run) {
    EventHandler handler;
    {
        std::lock_guard lock(lock_);
        if (!generation_ || *generation_ != generation || run_ != run || !eventHandler_) return;
        handler = eventHandler_;
    }
    handler(event, generation);
}

void ScreenAudioCaptureService::setUp(ScreenAudioCaptureConfiguration configuration, uint64_t run) {
    const SessionGeneration generation = configuration.generation;
    const auto device = capture_->outputDevice();
    if (!device) {
        fail(configuration, run, startFailedPrefix + device.error());
        return;
    }
    {
        std::lock_guard lock(lock_);
        if (!isCurrentLocked(generation, run)) return;
    }
    // No output device: nothing to capture and nothing to say, until one comes.
    if (!*device) {
        fail(configuration, run, std::nullopt);
        return;
    }

    std::weak_ptr<ScreenAudioCaptureService> weak = weak_from_this();
    platform::SystemAudioStreamConfiguration streamConfiguration{configuration.sampleRate,
                                                                 configuration.channels, bufferMilliseconds};
    auto made = capture_->makeStream(
        streamConfiguration, sampleQueue_,
        [weak, run](const platform::AudioSampleBuffer& buffer) {
            if (auto self = weak.lock()) self->handleBuffer(buffer, run);
        },
        [weak, run](const std::string& stopError) {
            if (auto self = weak.lock()) self->handleStreamStop(stopError, run);
        });
    if (!made) {
        fail(configuration, run, startFailedPrefix + made.error());
        return;
    }
    std::shared_ptr<platform::SystemAudioStream> stream = std::move(made).value();
    bool quiet = false;
    {
        std::lock_guard lock(lock_);
        if (!isCurrentLocked(generation, run)) return;  // never started: dropping it is enough
        stream_ = stream;
        streamEnded_ = false;
        quiet = outageReported_;
    }
    if (!quiet) emit(ScreenAudioCaptureEvent::prepared(), generation, run);
    if (auto failure = stream->startCapture()) {
        // The stream stays stored until the next stop or attempt.
        fail(configuration, run, startFailedPrefix + *failure);
        return;
    }
    bool current = false;
    {
        std::lock_guard lock(lock_);
        current = isCurrentLocked(generation, run);
        if (current) outageReported_ = false;
    }
    if (current) {
        emit(ScreenAudioCaptureEvent::started(), generation, run);
    } else {
        (void)stream->stopCapture();
    }
}

void ScreenAudioCaptureService::fail(const ScreenAudioCaptureConfiguration& configuration, uint64_t run,
                                     std::optional<std::string> error) {
    bool report = false;
    {
        std::lock_guard lock(lock_);
        if (!isCurrentLocked(configuration.generation, run)) return;
        report = error && !outageReported_;
        if (report) outageReported_ = true;
    }
    if (report) emit(ScreenAudioCaptureEvent::error(*error), configuration.generation, run);
    std::weak_ptr<ScreenAudioCaptureService> weak = weak_from_this();
    taskQueue_->postAfter(retrySeconds, [weak, configuration, run] {
        if (auto self = weak.lock()) self->retry(configuration, run);
    });
}

void ScreenAudioCaptureService::retry(const ScreenAudioCaptureConfiguration& configuration, uint64_t run) {
    std::shared_ptr<platform::SystemAudioStream> previous;
    {
        std::lock_guard lock(lock_);
        if (!isCurrentLocked(configuration.generation, run)) return;
        previous = std::move(stream_);
        stream_.reset();
    }
    if (previous) (void)previous->stopCapture();
    setUp(configuration, run);
}

void ScreenAudioCaptureService::handleBuffer(const platform::AudioSampleBuffer& buffer, uint64_t run) {
    SessionGeneration generation;
    ChunkHandler handler;
    {
        std::lock_guard lock(lock_);
        if (!chunkHandler_ || !generation_ || stopping_ || run_ != run) return;
        generation = *generation_;
        handler = chunkHandler_;
    }
    Bytes pcm;
    try {
        pcm = ScreenAudioPCMConverter::convert(buffer);
    } catch (const ScreenAudioPCMConverterError& failure) {
        bool log = false;
        {
            std::lock_guard lock(lock_);
            log = !unsupportedFormatLogged_;
            unsupportedFormatLogged_ = true;
        }
        if (log) {
            logMessage("WARN", "AUDIO][CAPTURE",
                       "sample conversion failed error=" + failure.localizedDescription());
        }
        return;
    }
    if (pcm.empty()) return;
    handler(CapturedAudioChunk{std::move(pcm), chunkFormat, generation});
}

void ScreenAudioCaptureService::handleStreamStop(const std::string& error, uint64_t run) {
    std::optional<ScreenAudioCaptureConfiguration> configuration;
    {
        std::lock_guard lock(lock_);
        // Once per stream: the retry is on its way.
        if (run_ != run || !generation_ || stopping_ || streamEnded_) return;
        streamEnded_ = true;
        configuration = configuration_;
    }
    if (configuration) fail(*configuration, run, stoppedPrefix + error);
}

}  // namespace kavro
