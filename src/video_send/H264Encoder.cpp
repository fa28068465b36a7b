#include "video_send/H264Encoder.h"

#include <cstdio>

#include "base/ThreadPoolExecutor.h"
#include "runtime/Logger.h"

namespace kavro {

namespace {

constexpr const char* encodeTag = "VIDEO][ENCODE";
// Refinement: starts after a frame of at least a quarter of a frame's share of the
// bit rate, ends after one below a sixteenth or after this many.
constexpr int refinementLimit = 15;
constexpr int64_t refinementStartDivisor = 4;
constexpr int64_t refinementEndDivisor = 16;
constexpr uint8_t startCode[4] = {0, 0, 0, 1};

std::string describe(EncoderOutputError::Case errorCase, int64_t value) {
    using Case = EncoderOutputError::Case;
    switch (errorCase) {
        case Case::parameterSet:
            return "parameter set extraction failed status=" + std::to_string(value);
        case Case::copy:
            return "block buffer copy failed status=" + std::to_string(value);
        case Case::unsupportedNALLength:
            return "unsupported AVCC NAL length size " + std::to_string(value);
        case Case::invalidNALLength:
            return "invalid AVCC NAL length " + std::to_string(value);
        case Case::trailingBytes:
            return "AVCC payload has " + std::to_string(value) + " trailing bytes";
        case Case::missingFormatDescription:
            return "missing H.264 format description";
        case Case::missingDataBuffer:
            return "missing H.264 block buffer";
    }
    return {};
}

void appendUnit(Bytes& output, const uint8_t* data, size_t size) {
    output.insert(output.end(), startCode, startCode + 4);
    output.insert(output.end(), data, data + size);
}

}  // namespace

EncoderOutputError::EncoderOutputError(Case errorCase, int64_t value)
    : std::runtime_error(describe(errorCase, value)), case_(errorCase), value_(value) {}

std::string fourCCText(uint32_t fourCC) {
    std::string text;
    for (int shift = 24; shift >= 0; shift -= 8) {
        const auto byte = static_cast<uint8_t>(fourCC >> shift);
        if (byte >= 0x80) {
            char hex[16];
            std::snprintf(hex, sizeof hex, "0x%08X", fourCC);
            return hex;
        }
        text.push_back(static_cast<char>(byte));
    }
    return text;
}

std::shared_ptr<H264Encoder> H264Encoder::create(Options options) {
    if (!options.queue) options.queue = std::make_shared<SerialQueue>("com.kavro.video.encoder");
    return std::shared_ptr<H264Encoder>(new H264Encoder(std::move(options)));
}

H264Encoder::H264Encoder(Options options)
    : queue_(std::move(options.queue)),
      factory_(std::move(options.factory)),
      isLoginWindowProcessRole_(std::move(options.isLoginWindowProcessRole)),
      refineStillPictures_(options.refineStillPictures) {}

void H264Encoder::configure(VideoEncoderConfiguration configuration, FrameHandler frameHandler,
                            EventHandler eventHandler) {
    std::weak_ptr<H264Encoder> weak = weak_from_this();
    queue_->post([weak, configuration, frameHandler = std::move(frameHandler),
                  eventHandler = std::move(eventHandler)]() mutable {
        auto self = weak.lock();
        if (!self) return;
        self->teardown(false);
        self->configuration_ = configuration;
        self->frameHandler_ = std::move(frameHandler);
        self->eventHandler_ = std::move(eventHandler);
        self->frameNumber_ = 0;
        self->forceNextKeyFrame_ = true;
        self->createSession();
    });
}

void H264Encoder::submit(CapturedScreenFrame frame) {
    {
        std::lock_guard lock(ingressLock_);
        if (ingressLatestFrame_) ++ingressDroppedFrames_;
        ingressLatestFrame_ = std::move(frame);
        if (ingressDrainScheduled_) return;
        ingressDrainScheduled_ = true;
    }
    std::weak_ptr<H264Encoder> weak = weak_from_this();
    queue_->post([weak] {
        if (auto self = weak.lock()) self->drain();
    });
}

void H264Encoder::requestKeyFrame() {
    std::weak_ptr<H264Encoder> weak = weak_from_this();
    queue_->post([weak] {
        if (auto self = weak.lock()) self->forceNextKeyFrame_ = true;
    });
}

void H264Encoder::stop() {
    std::weak_ptr<H264Encoder> weak = weak_from_this();
    queue_->post([weak] {
        if (auto self = weak.lock()) self->teardown(true);
    });
}

void H264Encoder::drain() {
    std::optional<CapturedScreenFrame> frame;
    {
        std::lock_guard lock(ingressLock_);
        frame.swap(ingressLatestFrame_);
        ingressDrainScheduled_ = false;
        ingressDroppedFrames_ = 0;
    }
    if (!frame) return;
    pendingFrame_ = std::move(frame);
    startPendingIfIdle();
}

void H264Encoder::startPendingIfIdle() {
    // A failed encode call frees the slot at once, so the next pending frame may follow directly.
    while (framesInFlight_ == 0 && pendingFrame_) {
        CapturedScreenFrame frame = std::move(*pendingFrame_);
        pendingFrame_.reset();
        encodeFrame(std::move(frame));
    }
}

void H264Encoder::encodeFrame(CapturedScreenFrame frame, bool refinement) {
    if (!configuration_ || frame.generation != configuration_->generation || !session_ ||
        !frame.pixelBuffer) {
        return;
    }
    if (!refinement) dropRefinement();
    const VideoEncoderConfiguration& c = *configuration_;
    const int bufferWidth = frame.pixelBuffer->width();
    const int bufferHeight = frame.pixelBuffer->height();
    if (bufferWidth != c.width || bufferHeight != c.height) {
        sendEvent(
            VideoEncoderEvent::error("Capture/encoder size mismatch capture=" + std::to_string(bufferWidth) +
                                     "x" + std::to_string(bufferHeight) +
                                     " encoder=" + std::to_string(c.width) + "x" + std::to_string(c.height)),
            c.generation);
        return;
    }
    const auto timescale = static_cast<int32_t>(c.fps >= 2 ? c.fps : 1);
    const MediaTime presentationTime{static_cast<int64_t>(frameNumber_), timescale};
    const MediaTime duration{1, timescale};
    const bool forceKeyFrame = forceNextKeyFrame_;
    forceNextKeyFrame_ = false;

    ++framesInFlight_;
    inFlightIsRefinement_ = refinement;
    if (!refinement && refineStillPictures_) refinementFrame_ = frame;
    const int32_t status =
        session_->encodeFrame(frame.pixelBuffer, presentationTime, duration, forceKeyFrame);
    if (status == platform::h264StatusOK) {
        ++frameNumber_;
        return;
    }
    dropRefinement();
    if (framesInFlight_ > 0) --framesInFlight_;
    forceNextKeyFrame_ = true;
    sendEvent(
        VideoEncoderEvent::error("VTCompressionSessionEncodeFrame failed status=" + std::to_string(status)),
        c.generation);
}

void H264Encoder::outputStep(uint64_t sessionSerial, int32_t status, uint32_t infoFlags,
                             std::optional<platform::H264EncodedSample> sample) {
    // An output of a session that has been torn down belongs to an earlier
    // configuration: it must neither be stamped with the current one nor free the
    // in-flight slot of the current session.
    if (sessionSerial != sessionSerial_) return;
    if (framesInFlight_ > 0) --framesInFlight_;

    bool refineNext = false;
    if (configuration_) {
        const VideoEncoderConfiguration c = *configuration_;
        if (status != platform::h264StatusOK) {
            forceNextKeyFrame_ = true;
            sendEvent(VideoEncoderEvent::error("VideoToolbox output failed status=" + std::to_string(status)),
                      c.generation);
        } else if (sample && !(infoFlags & platform::h264EncodeInfoFrameDropped) && sample->dataReady) {
            const bool keyFrame = isKeyFrame(*sample);
            if (refinementFrame_ && sample->dataBuffer && c.fps > 0 && c.bitrate > 0) {
                const int64_t share = c.bitrate / 8 / c.fps;
                const auto size = static_cast<int64_t>(sample->dataBuffer->size());
                const bool large = inFlightIsRefinement_ ? size * refinementEndDivisor >= share
                                                         : size * refinementStartDivisor >= share;
                // A key frame inside the refinement starts it afresh: it is as soft as the first.
                if (keyFrame) refinementCount_ = 0;
                refineNext = large && refinementCount_ < refinementLimit;
                if (refineNext) {
                    scheduleRefinement((inFlightIsRefinement_ ? 1.0 : 2.0) / static_cast<double>(c.fps));
                }
            }
            try {
                Bytes annexB = annexBData(*sample, keyFrame);
                if (!annexB.empty() && frameHandler_) {
                    frameHandler_(EncodedH264Frame{std::move(annexB), keyFrame, c.width, c.height,
                                                   c.desktopWidth, c.desktopHeight, c.generation});
                }
            } catch (const EncoderOutputError& error) {
                forceNextKeyFrame_ = true;
                sendEvent(
                    VideoEncoderEvent::error(std::string("H.264 output conversion failed: ") + error.what()),
                    c.generation);
            }
        }
    }
    if (!refineNext) dropRefinement();
    if (framesInFlight_ > 0) return;
    startPendingIfIdle();
}

void H264Encoder::dropRefinement() {
    ++refinementTicket_;
    refinementTimer_.cancel();
    refinementFrame_.reset();
    refinementCount_ = 0;
}

void H264Encoder::scheduleRefinement(double delaySeconds) {
    refinementTimer_.cancel();
    std::weak_ptr<H264Encoder> weak = weak_from_this();
    refinementTimer_ = queue_->postAfter(delaySeconds, [weak, ticket = refinementTicket_] {
        if (auto self = weak.lock()) self->refine(ticket);
    });
}

void H264Encoder::refine(uint64_t ticket) {
    if (ticket != refinementTicket_ || !refinementFrame_) return;
    bool newerFrame = framesInFlight_ > 0 || pendingFrame_.has_value();
    {
        std::lock_guard lock(ingressLock_);
        newerFrame = newerFrame || ingressLatestFrame_.has_value();
    }
    // A capture on its way takes precedence.
    if (newerFrame) return dropRefinement();
    ++refinementCount_;
    encodeFrame(*refinementFrame_, true);
}

void H264Encoder::createSession() {
    const VideoEncoderConfiguration c = *configuration_;
    platform::H264SessionRequest request;
    request.width = static_cast<int32_t>(c.width);
    request.height = static_cast<int32_t>(c.height);
    request.inputPixelFormat = c.inputPixelFormat;
    request.useEncoderSpecification = true;

    std::weak_ptr<H264Encoder> weak = weak_from_this();
    const uint64_t serial = sessionSerial_;
    auto callback = [weak, serial, queue = queue_](int32_t status, uint32_t infoFlags,
                                                   std::optional<platform::H264EncodedSample> sample) {
        if (weak.expired()) return;
        queue->post([weak, serial, status, infoFlags, sample = std::move(sample)]() mutable {
            if (auto self = weak.lock()) self->outputStep(serial, status, infoFlags, std::move(sample));
        });
    };

    auto creation = factory_->createSession(request, callback);
    if ((creation.status != platform::h264StatusOK || !creation.session) && isLoginWindowProcessRole_ &&
        isLoginWindowProcessRole_()) {
        logMessage("WARN", "VIDEO][ENCODE][LOGINWINDOW_FALLBACK",
                   "hardware encoder create failed status=" + std::to_string(creation.status) +
                       " size=" + std::to_string(c.width) + "x" + std::to_string(c.height) +
                       " action=retry-automatic-encoder");
        request.useEncoderSpecification = false;
        creation = factory_->createSession(request, callback);
    }
    if (creation.status != platform::h264StatusOK || !creation.session) {
        const int32_t status =
            creation.status != platform::h264StatusOK ? creation.status : platform::h264StatusInvalidSession;
        sendEvent(
            VideoEncoderEvent::error("VTCompressionSessionCreate failed status=" + std::to_string(status)),
            c.generation);
        return;
    }
    session_ = std::move(creation.session);

    using Property = platform::H264CompressionProperty;
    const std::pair<Property, platform::H264PropertyValue> properties[] = {
        {Property::realTime, true},
        {Property::maxFrameDelayCount, int64_t{0}},
        {Property::prioritizeEncodingSpeedOverQuality, true},
        {Property::allowFrameReordering, false},
        {Property::allowTemporalCompression, true},
        {Property::profileLevel, std::string(platform::h264ProfileHighAutoLevel)},
        {Property::averageBitRate, c.bitrate},
        {Property::expectedFrameRate, c.fps},
        {Property::maxKeyFrameInterval, c.fps},
        {Property::maxKeyFrameIntervalDuration, 1.0},
        {Property::colorPrimaries, std::string(platform::h264ColorITUR709)},
        {Property::transferFunction, std::string(platform::h264ColorITUR709)},
        {Property::yCbCrMatrix, std::string(platform::h264ColorITUR709)},
    };
    int32_t firstRejection = platform::h264StatusOK;
    for (const auto& [property, value] : properties) {
        const int32_t status = session_->setProperty(property, value);
        if (status != platform::h264StatusOK && firstRejection == platform::h264StatusOK)
            firstRejection = status;
    }
    if (firstRejection != platform::h264StatusOK) {
        logMessage("WARN", encodeTag,
                   "one encoder property was rejected status=" + std::to_string(firstRejection) +
                       "; continuing with supported properties");
    }

    const int32_t status = session_->prepareToEncodeFrames();
    if (status != platform::h264StatusOK) {
        sendEvent(VideoEncoderEvent::error("VTCompressionSessionPrepareToEncodeFrames failed status=" +
                                           std::to_string(status)),
                  c.generation);
        teardown(false);
        return;
    }
    logInfo(encodeTag,
            "hardware H.264 encoder active; input_fourcc=" + fourCCText(c.inputPixelFormat) +
                " raw-frame mailbox=latest-only in_flight_limit=" + std::to_string(maximumFramesInFlight) +
                " max_frame_delay=0 low_latency_rate_control=1 speed_priority=1");
    sendEvent(VideoEncoderEvent::configured(c.width, c.height, c.fps, c.bitrate), c.generation);
}

void H264Encoder::teardown(bool logStop) {
    if (session_) {
        session_->completeFrames();
        session_->invalidate();
        session_.reset();
    }
    const bool hadConfiguration = configuration_.has_value();
    const SessionGeneration generation = hadConfiguration ? configuration_->generation : SessionGeneration();
    configuration_.reset();
    pendingFrame_.reset();
    framesInFlight_ = 0;
    {
        std::lock_guard lock(ingressLock_);
        ingressLatestFrame_.reset();
        ingressDrainScheduled_ = false;
        ingressDroppedFrames_ = 0;
    }
    frameHandler_ = nullptr;
    eventHandler_ = nullptr;
    frameNumber_ = 0;
    forceNextKeyFrame_ = true;
    dropRefinement();
    ++sessionSerial_;
    if (logStop && hadConfiguration) {
        logInfo(encodeTag, "stopped generation=" + std::to_string(generation.rawValue));
    }
}

void H264Encoder::sendEvent(const VideoEncoderEvent& event, SessionGeneration generation) {
    if (!configuration_ || configuration_->generation != generation || !eventHandler_) return;
    eventHandler_(event, generation);
}

bool H264Encoder::isKeyFrame(const platform::H264EncodedSample& sample) {
    if (!sample.attachments || sample.attachments->empty()) return true;
    const auto& notSync = sample.attachments->front().notSync;
    return !notSync.has_value() || !*notSync;
}

Bytes H264Encoder::annexBData(const platform::H264EncodedSample& sample, bool isKeyFrame) {
    using Case = EncoderOutputError::Case;
    if (!sample.formatDescription) throw EncoderOutputError(Case::missingFormatDescription);
    const auto& description = *sample.formatDescription;
    if (description.parameterSetStatus != platform::h264StatusOK) {
        throw EncoderOutputError(Case::parameterSet, description.parameterSetStatus);
    }
    Bytes output;
    if (isKeyFrame) {
        for (const auto& set : description.parameterSets) {
            if (set.empty()) throw EncoderOutputError(Case::parameterSet, 0);
            appendUnit(output, set.data(), set.size());
        }
    }
    if (description.nalUnitLengthSize != 4) {
        throw EncoderOutputError(Case::unsupportedNALLength, description.nalUnitLengthSize);
    }
    if (!sample.dataBuffer) throw EncoderOutputError(Case::missingDataBuffer);
    const Bytes& data = *sample.dataBuffer;
    const size_t n = data.size();
    output.reserve(output.size() + n);
    size_t offset = 0;
    while (offset + 4 <= n) {
        const uint32_t length = (static_cast<uint32_t>(data[offset]) << 24) |
                                (static_cast<uint32_t>(data[offset + 1]) << 16) |
                                (static_cast<uint32_t>(data[offset + 2]) << 8) | data[offset + 3];
        if (length == 0) throw EncoderOutputError(Case::invalidNALLength, 0);
        if (offset + 4 + length > n) throw EncoderOutputError(Case::invalidNALLength, length);
        appendUnit(output, data.data() + offset + 4, length);
        offset += 4 + length;
    }
    if (offset != n) throw EncoderOutputError(Case::trailingBytes, static_cast<int64_t>(n - offset));
    return output;
}

}  // namespace kavro
