#include "video_receive/MF444Decoder.h"

#include <algorithm>
#include <cstdio>

#include "base/ThreadPoolExecutor.h"
#include "runtime/Logger.h"
#include "wire/MF444Codec.h"

namespace kavro {

namespace {
constexpr const char* decodeTag = "VIDEO][ULTRA][DECODE";
constexpr double performanceIntervalSeconds = 2.0;
constexpr size_t pooledBuffers = 4;
// A four-tile picture is two tiles wide and two high.
constexpr int64_t tileGridSide = 2;
}  // namespace

std::shared_ptr<MF444Decoder> MF444Decoder::create(std::shared_ptr<Executor> queue,
                                                   ContainerDecoder decoder) {
    if (!queue) queue = std::make_shared<SerialQueue>("com.kavro.video.ultra.decoder");
    if (!decoder) {
        decoder = [cache = std::make_shared<MF444TileDecodeCache>()](
                      ByteView bytes, int32_t width, int32_t height, double* ms, PixelBufferPool* pool) {
            return cache->decode(bytes, width, height, ms, pool);
        };
    }
    return std::shared_ptr<MF444Decoder>(new MF444Decoder(std::move(queue), std::move(decoder)));
}

MF444Decoder::MF444Decoder(std::shared_ptr<Executor> queue, ContainerDecoder decoder)
    : queue_(std::move(queue)), decoder_(std::move(decoder)) {
    performanceLogStart_ = now();
}

void MF444Decoder::start(SessionGeneration generation, FrameHandler frameHandler) {
    {
        std::lock_guard lock(lock_);
        activeGeneration_ = generation;
        frameHandler_ = std::move(frameHandler);
        pendingDecode_.reset();
        resetPerformanceWindowLocked(now());
    }
    logInfo(decodeTag,
            "started generation=" + std::to_string(generation.rawValue) + " mode=ultra queue=latest-only");
}

void MF444Decoder::stop() {
    std::lock_guard lock(lock_);
    activeGeneration_.reset();
    frameHandler_ = nullptr;
    pendingDecode_.reset();
}

void MF444Decoder::decode(VideoFrame frame, SessionGeneration generation) {
    bool schedule = false;
    {
        std::lock_guard lock(lock_);
        if (!activeGeneration_ || *activeGeneration_ != generation) return;
        if (pendingDecode_) ++pendingReplacementsSinceLog_;
        pendingDecode_ = PendingDecode{std::move(frame), generation};
        if (!workerScheduled_) {
            workerScheduled_ = true;
            schedule = true;
        }
    }
    if (schedule) {
        std::weak_ptr<MF444Decoder> weak = weak_from_this();
        queue_->post([weak] {
            if (auto self = weak.lock()) self->runWorker();
        });
    }
}

void MF444Decoder::runWorker() {
    for (;;) {
        PendingDecode pending;
        {
            std::lock_guard lock(lock_);
            if (!pendingDecode_ || !activeGeneration_ || pendingDecode_->generation != *activeGeneration_ ||
                !frameHandler_) {
                pendingDecode_.reset();
                workerScheduled_ = false;
                return;
            }
            pending = std::move(*pendingDecode_);
            pendingDecode_.reset();
        }
        const VideoPacketHeader& header = pending.frame.header;
        const ByteView payload = pending.frame.payload;
        if (header.videoWidth > 0x7FFFFFFF || header.videoHeight > 0x7FFFFFFF) {
            logMessage("ERROR", decodeTag,
                       "invalid dimensions frame=" + std::to_string(header.frameID) + " size=" +
                           std::to_string(header.videoWidth) + "x" + std::to_string(header.videoHeight));
            continue;
        }
        int32_t width = 0;
        int32_t height = 0;
        if (mf444ValidateContainer(payload, &width, &height) &&
            !fitsReceivedPictureLimit(width, height, tileGridSide)) {
            logMessage("ERROR", decodeTag,
                       "refused frame=" + std::to_string(header.frameID) + " size=" + std::to_string(width) +
                           "x" + std::to_string(height) +
                           " limit=" + std::to_string(receivedPictureSideLimit));
            continue;
        }
        double milliseconds = 0;
        PixelBufferRef buffer =
            decoder_(payload, static_cast<int32_t>(header.videoWidth),
                     static_cast<int32_t>(header.videoHeight), &milliseconds, poolFor(payload));
        if (!buffer) {
            logMessage("ERROR", decodeTag,
                       "failed frame=" + std::to_string(header.frameID) +
                           " bytes=" + std::to_string(payload.size()));
            continue;
        }

        std::optional<std::string> performanceText;
        FrameHandler handler;
        {
            std::lock_guard lock(lock_);
            if (activeGeneration_ && *activeGeneration_ == pending.generation && frameHandler_) {
                const double current = now();
                ++decodedFramesSinceLog_;
                decodeTotalMilliseconds_ += milliseconds;
                decodeMaximumMilliseconds_ = std::max(decodeMaximumMilliseconds_, milliseconds);
                const double elapsed = current - performanceLogStart_;
                if (elapsed >= performanceIntervalSeconds) {
                    const double frames = static_cast<double>(decodedFramesSinceLog_);
                    char text[512];
                    std::snprintf(
                        text, sizeof text,
                        "generation=%llu frame=%u size=%ux%u bytes=%d decode_fps=%.2f avg_decode_ms=%.2f "
                        "max_decode_ms=%.2f pending_replace=%llu queue=latest-only mode=ultra",
                        static_cast<unsigned long long>(pending.generation.rawValue), header.frameID,
                        header.videoWidth, header.videoHeight, static_cast<int>(payload.size()),
                        frames / elapsed, frames > 0 ? decodeTotalMilliseconds_ / frames : 0.0,
                        decodeMaximumMilliseconds_,
                        static_cast<unsigned long long>(pendingReplacementsSinceLog_));
                    performanceText = text;
                    resetPerformanceWindowLocked(current);
                }
                handler = frameHandler_;
            }
        }
        if (performanceText) logInfo(std::string(decodeTag) + "][PERF", *performanceText);
        if (handler) handler(DecodedVideoFrame{std::move(buffer), header.frameID, pending.generation});
    }
}

void MF444Decoder::resetPerformanceWindowLocked(double start) {
    pendingReplacementsSinceLog_ = 0;
    decodedFramesSinceLog_ = 0;
    decodeTotalMilliseconds_ = 0;
    decodeMaximumMilliseconds_ = 0;
    performanceLogStart_ = start;
}

PixelBufferPool* MF444Decoder::poolFor(ByteView container) {
    int32_t width = 0;
    int32_t height = 0;
    if (!mf444ValidateContainer(container, &width, &height) || width > mf44DecodeDimensionLimit ||
        height > mf44DecodeDimensionLimit) {
        return nullptr;
    }
    if (!pool_ || pool_->width() != width || pool_->height() != height) {
        pool_ = std::make_unique<PixelBufferPool>(PixelFormat::bgra, width, height, pooledBuffers);
    }
    return pool_.get();
}

}  // namespace kavro
