// The viewing side's four-tile decoder: the newest received MF44 container of
// the active generation becomes a BGRA pixel buffer on the serial queue
// "com.kavro.video.ultra.decoder"; only the newest container waits. One per
// process; start/stop take the lock briefly, decode returns at once; the frame
// handler runs on the queue. A container larger than a controller asks for is
// refused unread. Failures are logged, there is no event handler.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "base/Executor.h"
#include "model/VideoFrames.h"
#include "wire/VideoPacketHeader.h"

namespace kavro {

class MF444Decoder : public std::enable_shared_from_this<MF444Decoder> {
  public:
    using FrameHandler = std::function<void(const DecodedVideoFrame&)>;
    // The tile codec (an MF444TileDecodeCache of its own: tiles equal to the last
    // container's are copied from the last picture); tests substitute a slow one.
    using ContainerDecoder = std::function<PixelBufferRef(
        ByteView bytes, int32_t expectedWidth, int32_t expectedHeight, double* ms, PixelBufferPool* pool)>;

    struct PendingDecode {
        VideoFrame frame;
        SessionGeneration generation;
    };

    // queue: where the worker runs (default: its own serial queue); its clock times the performance window.
    static std::shared_ptr<MF444Decoder> create(std::shared_ptr<Executor> queue = nullptr,
                                                ContainerDecoder decoder = nullptr);

    void start(SessionGeneration generation, FrameHandler frameHandler);
    void decode(VideoFrame frame, SessionGeneration generation);
    // No generation is active afterwards; the pending container is discarded.
    void stop();

  private:
    MF444Decoder(std::shared_ptr<Executor> queue, ContainerDecoder decoder);
    double now() const { return queue_->clock().uptime(); }
    void runWorker();
    void resetPerformanceWindowLocked(double start);
    // Output buffers of the current frame size, reused once the renderer lets them go (queue only).
    PixelBufferPool* poolFor(ByteView container);

    const std::shared_ptr<Executor> queue_;
    const ContainerDecoder decoder_;
    std::unique_ptr<PixelBufferPool> pool_;

    std::mutex lock_;
    std::optional<SessionGeneration> activeGeneration_;
    FrameHandler frameHandler_;
    std::optional<PendingDecode> pendingDecode_;
    bool workerScheduled_ = false;
    uint64_t pendingReplacementsSinceLog_ = 0;
    uint64_t decodedFramesSinceLog_ = 0;
    double decodeTotalMilliseconds_ = 0;
    double decodeMaximumMilliseconds_ = 0;
    double performanceLogStart_ = 0;
};

}  // namespace kavro
