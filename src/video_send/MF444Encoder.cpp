#include "video_send/MF444Encoder.h"

#include <algorithm>
#include <cstdio>

#include "base/ThreadPoolExecutor.h"
#include "runtime/Logger.h"
#include "wire/MF444Codec.h"

namespace kavro {

namespace {
constexpr const char* encodeTag = "VIDEO][ULTRA][ENCODE";
constexpr double heartbeatIntervalSeconds = 1.0;
constexpr double heartbeatIdleSeconds = 0.9;
constexpr double performanceIntervalSeconds = 2.0;
}  // namespace

std::shared_ptr<MF444Encoder> MF444Encoder::create(std::shared_ptr<Executor> queue,
                                                   ContainerEncoder encoder) {
    if (!queue) queue = std::make_shared<SerialQueue>("com.kavro.video.ultra.encoder");
    if (!encoder) {
        encoder = [cache = std::make_shared<MF444TileCache>()](const PixelBuffer* buffer, int32_t quality,
                                                               MF444TileSet changedTiles, double* ms) {
            return cache->encode(buffer, quality, changedTiles, ms);
        };
    }
    return std::shared_ptr<MF444Encoder>(new MF444Encoder(std::move(queue), std::move(encoder)));
}

MF444Encoder::MF444Encoder(std::shared_ptr<Executor> queue, ContainerEncoder encoder)
    : queue_(std::move(queue)), encoder_(std::move(encoder)) {
    performanceLogStart_ = now();
}

MF444Encoder::~MF444Encoder() {
    // The tick holds the encoder weakly; on an executor the encoder does not own it would go on firing.
    if (heartbeatTimer_) heartbeatTimer_->cancel();
}

void MF444Encoder::configure(SessionGeneration generation, FrameHandler frameHandler) {
    std::optional<TimerHandle> previousTimer;
    {
        std::lock_guard lock(lock_);
        activeGeneration_ = generation;
        frameHandler_ = std::move(frameHandler);
        pendingFrame_.reset();
        changedTiles_ = mf444AllTiles;
        lastEncodedFrame_.reset();
        lastOutputUptime_ = 0;
        resetPerformanceWindowLocked(now());
        previousTimer.swap(heartbeatTimer_);
    }
    if (previousTimer) previousTimer->cancel();

    std::weak_ptr<MF444Encoder> weak = weak_from_this();
    TimerHandle timer = queue_->postRepeating(heartbeatIntervalSeconds, [weak, generation] {
        if (auto self = weak.lock()) self->heartbeat(generation);
    });
    bool stale = false;
    {
        std::lock_guard lock(lock_);
        if (activeGeneration_ != generation || heartbeatTimer_) {
            stale = true;
        } else {
            heartbeatTimer_ = timer;
        }
    }
    if (stale) timer.cancel();
    logInfo(encodeTag,
            "started generation=" + std::to_string(generation.rawValue) + " mode=ultra queue=latest-only");
}

void MF444Encoder::submit(CapturedScreenFrame frame) {
    bool schedule = false;
    {
        std::lock_guard lock(lock_);
        if (!activeGeneration_ || *activeGeneration_ != frame.generation) return;
        if (pendingFrame_) ++pendingReplacementsSinceLog_;
        // Regions are in stream pixels; a picture of another size cannot be mapped onto its tiles.
        const PixelBuffer* buffer = frame.pixelBuffer.get();
        const bool streamSized =
            buffer && buffer->width() == frame.streamWidth && buffer->height() == frame.streamHeight;
        changedTiles_ |= streamSized
                             ? mf444TilesTouched(frame.streamWidth, frame.streamHeight, frame.changedRegions)
                             : mf444AllTiles;
        pendingFrame_ = std::move(frame);
        if (!workerScheduled_) {
            workerScheduled_ = true;
            schedule = true;
        }
    }
    if (schedule) {
        std::weak_ptr<MF444Encoder> weak = weak_from_this();
        queue_->post([weak] {
            if (auto self = weak.lock()) self->runWorker();
        });
    }
}

void MF444Encoder::stop() {
    std::optional<TimerHandle> timer;
    {
        std::lock_guard lock(lock_);
        activeGeneration_.reset();
        frameHandler_ = nullptr;
        pendingFrame_.reset();
        changedTiles_ = mf444AllTiles;
        lastEncodedFrame_.reset();
        lastOutputUptime_ = 0;
        timer.swap(heartbeatTimer_);
    }
    if (timer) timer->cancel();
}

void MF444Encoder::runWorker() {
    for (;;) {
        CapturedScreenFrame frame;
        MF444TileSet changedTiles = 0;
        {
            std::lock_guard lock(lock_);
            if (!pendingFrame_ || !activeGeneration_ || *activeGeneration_ != pendingFrame_->generation ||
                !frameHandler_) {
                pendingFrame_.reset();
                workerScheduled_ = false;
                return;
            }
            frame = std::move(*pendingFrame_);
            pendingFrame_.reset();
            changedTiles = changedTiles_;
            changedTiles_ = 0;
        }

        double milliseconds = 0;
        auto container = encoder_(frame.pixelBuffer.get(), mf444EncoderQuality, changedTiles, &milliseconds);
        if (!container) {
            {
                std::lock_guard lock(lock_);
                changedTiles_ = mf444AllTiles;
            }
            logMessage("ERROR", encodeTag,
                       "failed generation=" + std::to_string(frame.generation.rawValue) + " size=" +
                           std::to_string(frame.streamWidth) + "x" + std::to_string(frame.streamHeight));
            continue;
        }
        EncodedMF444Frame encoded;
        encoded.payload = std::make_shared<const Bytes>(std::move(*container));
        encoded.width = frame.streamWidth;
        encoded.height = frame.streamHeight;
        encoded.desktopWidth = frame.desktopWidth;
        encoded.desktopHeight = frame.desktopHeight;
        encoded.generation = frame.generation;
        encoded.encodeMilliseconds = milliseconds;
        encoded.isHeartbeat = false;

        std::optional<std::string> performanceText;
        FrameHandler handler;
        {
            std::lock_guard lock(lock_);
            handler = recordLocked(encoded, performanceText);
        }
        if (performanceText) logInfo(std::string(encodeTag) + "][PERF", *performanceText);
        if (handler) handler(encoded);
    }
}

MF444Encoder::FrameHandler MF444Encoder::recordLocked(const EncodedMF444Frame& frame,
                                                      std::optional<std::string>& performanceText) {
    if (!activeGeneration_ || *activeGeneration_ != frame.generation || !frameHandler_) return nullptr;
    const double current = now();
    lastEncodedFrame_ = frame;
    lastOutputUptime_ = current;
    ++encodedFramesSinceLog_;
    encodedBytesSinceLog_ += frame.payloadSize();
    encodeTotalMilliseconds_ += frame.encodeMilliseconds;
    encodeMaximumMilliseconds_ = std::max(encodeMaximumMilliseconds_, frame.encodeMilliseconds);

    const double elapsed = current - performanceLogStart_;
    if (elapsed >= performanceIntervalSeconds) {
        const double frames = static_cast<double>(encodedFramesSinceLog_);
        char text[512];
        std::snprintf(text, sizeof text,
                      "generation=%llu frames=%llu encode_fps=%.2f avg_encode_ms=%.2f max_encode_ms=%.2f "
                      "jpeg_mbps=%.2f pending_replace=%llu cached_heartbeat=%llu queue=latest-only",
                      static_cast<unsigned long long>(activeGeneration_->rawValue),
                      static_cast<unsigned long long>(encodedFramesSinceLog_), frames / elapsed,
                      encodedFramesSinceLog_ ? encodeTotalMilliseconds_ / frames : 0.0,
                      encodeMaximumMilliseconds_,
                      static_cast<double>(encodedBytesSinceLog_) * 8 / elapsed / 1000000.0,
                      static_cast<unsigned long long>(pendingReplacementsSinceLog_),
                      static_cast<unsigned long long>(heartbeatFramesSinceLog_));
        performanceText = text;
        resetPerformanceWindowLocked(current);
    }
    return frameHandler_;
}

void MF444Encoder::resetPerformanceWindowLocked(double start) {
    heartbeatFramesSinceLog_ = 0;
    pendingReplacementsSinceLog_ = 0;
    encodedFramesSinceLog_ = 0;
    encodedBytesSinceLog_ = 0;
    encodeTotalMilliseconds_ = 0;
    encodeMaximumMilliseconds_ = 0;
    performanceLogStart_ = start;
}

void MF444Encoder::heartbeat(SessionGeneration generation) {
    FrameHandler handler;
    EncodedMF444Frame copy;
    {
        std::lock_guard lock(lock_);
        if (activeGeneration_ != generation || !frameHandler_ || !lastEncodedFrame_) return;
        const double current = now();
        if (lastOutputUptime_ <= 0 || current - lastOutputUptime_ < heartbeatIdleSeconds) return;
        lastOutputUptime_ = current;
        ++heartbeatFramesSinceLog_;
        handler = frameHandler_;
        copy = *lastEncodedFrame_;
        copy.encodeMilliseconds = 0;
        copy.isHeartbeat = true;
    }
    handler(copy);
}

}  // namespace kavro
