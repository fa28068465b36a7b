// The ultra-quality encoder: the newest captured BGRA frame of the active
// generation becomes one MF44 container at quality 90, encoded on the serial
// queue "com.kavro.video.ultra.encoder"; only the newest frame waits. While no
// fresh frame is delivered for 0.9 s, a 1 s tick re-sends the last container.
// One per process; configure/stop are synchronous, submit returns at once; the
// frame handler runs on the queue. Failures are logged, there is no event handler.
// The tiles of quadrants that no frame changed since their last encoding are
// reused as they were compressed; every container still holds four whole tiles.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/Executor.h"
#include "model/Bytes.h"
#include "model/VideoFrames.h"
#include "video_send/VideoPipelineServices.h"
#include "wire/MF444Codec.h"

namespace kavro {

using SharedBytes = std::shared_ptr<const Bytes>;

struct EncodedMF444Frame {
    SharedBytes payload;  // one complete MF44 container; heartbeats share the cached one
    int64_t width = 0;
    int64_t height = 0;
    int64_t desktopWidth = 0;
    int64_t desktopHeight = 0;
    SessionGeneration generation;
    double encodeMilliseconds = 0;
    bool isHeartbeat = false;

    size_t payloadSize() const { return payload ? payload->size() : 0; }
};

class MF444Encoder final : public FourTileFrameEncoder, public std::enable_shared_from_this<MF444Encoder> {
  public:
    using FrameHandler = std::function<void(const EncodedMF444Frame&)>;
    // The tile codec (an MF444TileCache of its own): the tiles named changed must be
    // compressed anew, the others may be copied from the last container it gave.
    // Tests substitute a slow or failing one.
    using ContainerEncoder = std::function<std::optional<Bytes>(const PixelBuffer*, int32_t quality,
                                                                MF444TileSet changedTiles, double* ms)>;

    // queue: where the worker and the heartbeat run (default: its own serial queue);
    // its clock measures every interval.
    static std::shared_ptr<MF444Encoder> create(std::shared_ptr<Executor> queue = nullptr,
                                                ContainerEncoder encoder = nullptr);

    ~MF444Encoder() override;

    void configure(SessionGeneration generation, FrameHandler frameHandler) override;
    void submit(CapturedScreenFrame frame) override;
    void stop() override;

  private:
    MF444Encoder(std::shared_ptr<Executor> queue, ContainerEncoder encoder);
    double now() const { return queue_->clock().uptime(); }
    void runWorker();
    void heartbeat(SessionGeneration generation);
    // Under lock_: stores a fresh frame; gives back the handler (none when the
    // frame is stale) and, at most every 2 s, the performance text.
    void resetPerformanceWindowLocked(double start);
    FrameHandler recordLocked(const EncodedMF444Frame& frame, std::optional<std::string>& performanceText);

    const std::shared_ptr<Executor> queue_;
    const ContainerEncoder encoder_;

    std::mutex lock_;
    std::optional<SessionGeneration> activeGeneration_;
    FrameHandler frameHandler_;
    std::optional<CapturedScreenFrame> pendingFrame_;
    // Tiles changed since the encoder's last container: what the pending frame and
    // every frame it replaced changed; all after a failure, configure or stop.
    MF444TileSet changedTiles_ = mf444AllTiles;
    bool workerScheduled_ = false;
    std::optional<TimerHandle> heartbeatTimer_;
    std::optional<EncodedMF444Frame> lastEncodedFrame_;
    double lastOutputUptime_ = 0;
    uint64_t heartbeatFramesSinceLog_ = 0;
    uint64_t pendingReplacementsSinceLog_ = 0;
    uint64_t encodedFramesSinceLog_ = 0;
    uint64_t encodedBytesSinceLog_ = 0;
    double encodeTotalMilliseconds_ = 0;
    double encodeMaximumMilliseconds_ = 0;
    double performanceLogStart_ = 0;
};

}  // namespace kavro
