#include "video_receive/H264Decoder.h"

#include <algorithm>

#include "base/ThreadPoolExecutor.h"

namespace kavro {

namespace {

constexpr int64_t macroblockSide = 16;

bool containsType(const std::vector<H264NALUnit>& units, uint8_t type) {
    return std::any_of(units.begin(), units.end(),
                       [type](const H264NALUnit& unit) { return unit.type == type; });
}

const H264NALUnit* lastOfType(const std::vector<H264NALUnit>& units, uint8_t type) {
    for (auto it = units.rbegin(); it != units.rend(); ++it) {
        if (it->type == type) return &*it;
    }
    return nullptr;
}

// Stores the newest set; true when it differs from the cached one (or none was cached).
bool cacheParameterSet(std::optional<Bytes>& cached, const H264NALUnit* unit) {
    if (!unit || (cached && *cached == unit->payload)) return false;
    cached = unit->payload;
    return true;
}

}  // namespace

std::shared_ptr<H264Decoder> H264Decoder::create(Options options) {
    return std::shared_ptr<H264Decoder>(new H264Decoder(std::move(options)));
}

H264Decoder::H264Decoder(Options options)
    : queue_(options.queue ? std::move(options.queue)
                           : std::make_shared<SerialQueue>("com.kavro.video.decoder")),
      factory_(std::move(options.factory)) {}

H264Decoder::~H264Decoder() {
    if (session_) session_->invalidate();
}

void H264Decoder::start(SessionGeneration generation, FrameHandler frameHandler, EventHandler eventHandler) {
    std::weak_ptr<H264Decoder> weak = weak_from_this();
    queue_->post([weak, generation, frameHandler = std::move(frameHandler),
                  eventHandler = std::move(eventHandler)]() mutable {
        if (auto self = weak.lock())
            self->startOnQueue(generation, std::move(frameHandler), std::move(eventHandler));
    });
}

void H264Decoder::startOnQueue(SessionGeneration generation, FrameHandler frameHandler,
                               EventHandler eventHandler) {
    resetSession();
    cachedSPS_.reset();
    cachedPPS_.reset();
    waitingForIDR_ = true;
    refusedFormat_ = false;
    std::lock_guard lock(stateLock_);
    activeGeneration_ = generation;
    frameHandler_ = std::move(frameHandler);
    eventHandler_ = std::move(eventHandler);
    stopped_ = false;
}

void H264Decoder::stop() {
    {
        std::lock_guard lock(stateLock_);
        stopped_ = true;
        frameHandler_ = nullptr;
        eventHandler_ = nullptr;
    }
    std::weak_ptr<H264Decoder> weak = weak_from_this();
    queue_->post([weak] {
        auto self = weak.lock();
        if (!self) return;
        self->resetSession();
        self->cachedSPS_.reset();
        self->cachedPPS_.reset();
        self->waitingForIDR_ = true;
        self->refusedFormat_ = false;
    });
}

void H264Decoder::decode(VideoFrame frame, SessionGeneration generation) {
    std::weak_ptr<H264Decoder> weak = weak_from_this();
    queue_->post([weak, frame = std::move(frame), generation] {
        if (auto self = weak.lock()) self->decodeOnQueue(frame, generation);
    });
}

void H264Decoder::emit(const VideoDecoderEvent& event, SessionGeneration generation) {
    EventHandler handler;
    {
        std::lock_guard lock(stateLock_);
        handler = eventHandler_;
    }
    if (handler) handler(event, generation);
}

void H264Decoder::resetSession() {
    if (session_) {
        session_->finishDelayedFrames();
        session_->invalidate();
        session_.reset();
    }
    formatDescription_.reset();
}

void H264Decoder::decodeOnQueue(const VideoFrame& frame, SessionGeneration generation) {
    {
        std::lock_guard lock(stateLock_);
        if (stopped_ || !(generation == activeGeneration_)) return;
    }

    std::vector<H264NALUnit> units;
    try {
        units = H264AnnexB::split(frame.payload);
    } catch (const H264AnnexBError& error) {
        emit(VideoDecoderEvent::error(error.description()), generation);
        waitingForIDR_ = true;
        return;
    }

    const bool spsChanged = cacheParameterSet(cachedSPS_, lastOfType(units, h264NALType::sps));
    const bool ppsChanged = cacheParameterSet(cachedPPS_, lastOfType(units, h264NALType::pps));
    if (spsChanged || ppsChanged) {
        resetSession();
        waitingForIDR_ = true;
        refusedFormat_ = false;
        emit(VideoDecoderEvent::formatChanged(), generation);
    }

    if (!session_) {
        if (!cachedSPS_ || !cachedPPS_) {
            emit(VideoDecoderEvent::waitingForParameterSets(), generation);
            return;
        }
        // A refused stream stays refused, without a line per packet, until new parameter sets come.
        if (refusedFormat_) return;
        if (!configureSession(generation)) {
            waitingForIDR_ = true;
            return;
        }
    }

    const bool isIDR = containsType(units, h264NALType::idrSlice);
    if (waitingForIDR_ && !isIDR) {
        emit(VideoDecoderEvent::waitingForIDR(), generation);
        return;
    }
    if (!isIDR && !containsType(units, h264NALType::nonIDRSlice)) return;

    Bytes lengthPrefixed;
    try {
        lengthPrefixed = H264AnnexB::lengthPrefixedAccessUnit(units);
    } catch (const H264AnnexBError& error) {
        emit(VideoDecoderEvent::error(error.description()), generation);
        return;
    }

    auto sample = makeSampleBuffer(std::move(lengthPrefixed), isIDR);
    if (!sample || !formatDescription_) {
        emit(VideoDecoderEvent::error("Unable to create H.264 sample buffer"), generation);
        waitingForIDR_ = true;
        return;
    }

    auto context = std::make_shared<DecodeFrameContext>(DecodeFrameContext{frame.header.frameID, generation});
    const int32_t status = session_->decodeFrame(*sample, context);
    if (status == platform::h264DecodeStatusOK) {
        if (isIDR) waitingForIDR_ = false;
        return;
    }
    waitingForIDR_ = true;
    emit(VideoDecoderEvent::error("VideoToolbox decode failed status=" + std::to_string(status)), generation);
    if (status == platform::h264DecodeStatusMalfunction ||
        status == platform::h264DecodeStatusInvalidSession) {
        resetSession();
    }
}

bool H264Decoder::configureSession(SessionGeneration generation) {
    auto creation = factory_->createFormat(*cachedSPS_, *cachedPPS_);
    if (creation.status != platform::h264DecodeStatusOK || !creation.format) {
        emit(VideoDecoderEvent::error("Unable to create H.264 format description from SPS/PPS"), generation);
        return false;
    }
    const platform::H264DecompressionFormat& format = *creation.format;
    const int32_t width = std::max(format.width, format.codedWidth);
    const int32_t height = std::max(format.height, format.codedHeight);
    if (!fitsReceivedPictureLimit(width, height, macroblockSide)) {
        refusedFormat_ = true;
        emit(VideoDecoderEvent::error("H.264 stream refused: picture " + std::to_string(width) + "x" +
                                      std::to_string(height) + " is larger than " +
                                      std::to_string(receivedPictureSideLimit) + "x" +
                                      std::to_string(receivedPictureSideLimit)),
             generation);
        return false;
    }
    std::weak_ptr<H264Decoder> weak = weak_from_this();
    auto session = factory_->createSession(
        *creation.format, [weak](std::shared_ptr<void> context, int32_t status, PixelBufferRef image) {
            if (auto self = weak.lock()) self->output(context, status, std::move(image));
        });
    if (session.status != platform::h264DecodeStatusOK || !session.session) {
        const int32_t status = session.status != platform::h264DecodeStatusOK
                                   ? session.status
                                   : platform::h264DecodeStatusMalfunction;
        emit(VideoDecoderEvent::error("VTDecompressionSessionCreate failed status=" + std::to_string(status)),
             generation);
        return false;
    }
    session_ = std::move(session.session);
    formatDescription_ = std::move(creation.format);
    emit(VideoDecoderEvent::configured(formatDescription_->width, formatDescription_->height), generation);
    return true;
}

std::optional<platform::H264DecodeSample> H264Decoder::makeSampleBuffer(Bytes lengthPrefixed, bool isIDR) {
    if (lengthPrefixed.empty()) return std::nullopt;
    return platform::H264DecodeSample{std::move(lengthPrefixed), !isIDR};
}

void H264Decoder::output(const std::shared_ptr<void>& context, int32_t status, PixelBufferRef image) {
    auto* frameContext = static_cast<DecodeFrameContext*>(context.get());
    if (!frameContext) return;
    if (status == platform::h264DecodeStatusOK && image) {
        FrameHandler handler;
        {
            std::lock_guard lock(stateLock_);
            if (stopped_ || !(activeGeneration_ == frameContext->generation)) return;
            handler = frameHandler_;
        }
        if (handler)
            handler(DecodedVideoFrame{std::move(image), frameContext->frameID, frameContext->generation});
        return;
    }
    emit(VideoDecoderEvent::error("VideoToolbox output failed status=" + std::to_string(status)),
         frameContext->generation);
}

}  // namespace kavro
