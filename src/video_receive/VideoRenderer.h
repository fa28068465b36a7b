// Draws decoded remote frames into a video surface. Made for a view's surface
// and kept as long as that view; the presenter holds it weakly, and the view's
// owner calls stop() when the view goes. enqueue/setRenderMode/clear/
// stop are callable from any thread: only the newest frame waits (a mailbox),
// and one drain on the render queue ("com.kavro.video.render") plans it, logs
// the plan, builds the mode's filter chain and hands it to the surface. A
// frame's completion runs on the render queue once it was presented; never
// for a frame that was replaced, refused or skipped.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/Executor.h"
#include "base/ThreadPoolExecutor.h"
#include "model/VideoFrames.h"
#include "model/VideoViewportSnapshot.h"
#include "platform/VideoSurface.h"
#include "video_receive/VideoFrameSink.h"
#include "video_receive/VideoRenderModeFilters.h"
#include "video_receive/VideoViewportGeometry.h"

namespace kavro {

class VideoRenderer final : public VideoFrameSink, public std::enable_shared_from_this<VideoRenderer> {
  public:
    // Without a queue the renderer makes its own serial "com.kavro.video.render".
    static std::shared_ptr<VideoRenderer> make(std::shared_ptr<platform::VideoSurface> surface,
                                               std::shared_ptr<Executor> renderQueue = nullptr);
    ~VideoRenderer() override;
    VideoRenderer(const VideoRenderer&) = delete;
    VideoRenderer& operator=(const VideoRenderer&) = delete;

    // From the next frame on; a change resets the viewport and logs "mode=".
    void setRenderMode(VideoRenderMode mode) override;
    // Replaces any frame still waiting (its completion never runs).
    void enqueue(DecodedVideoFrame frame, Completion completion) override;
    // Drops a waiting frame, resets the viewport and shows black.
    void clear() override;
    // Refuses every later frame; there is no way back.
    void stop();

    VideoRenderMode renderMode() const;
    // The geometry of the last planned frame (reset after a mode change or clear).
    VideoViewportSnapshot viewport() const override;
    // From the surface whenever the view's size or pixel density changes.
    void updateSurfaceGeometry(const platform::VideoSurface::Geometry& geometry);

  private:
    VideoRenderer(std::shared_ptr<platform::VideoSurface> surface, std::shared_ptr<Executor> renderQueue,
                  std::shared_ptr<SerialQueue> ownedQueue);

    void drainFrames();
    bool render(const DecodedVideoFrame& frame);
    void presentClearFrame();
    void logPixelFormatIfChanged(const PixelBuffer& buffer);
    void logScaleIfChanged(const VideoScalePlan& plan, Size source, Size drawable,
                           platform::VideoKernelSet kernels);
    bool shouldLogScale(const std::string& signature);

    const std::shared_ptr<platform::VideoSurface> surface_;
    const std::shared_ptr<Executor> renderQueue_;
    const std::shared_ptr<SerialQueue> ownedQueue_;  // stopped with the renderer

    std::mutex frameLock_;
    std::optional<DecodedVideoFrame> newestFrame_;
    Completion newestCompletion_;
    bool renderScheduled_ = false;
    bool stopped_ = false;

    mutable std::mutex configurationLock_;
    VideoRenderMode renderMode_ = VideoRenderMode::stretchFill;
    platform::VideoSurface::Geometry surfaceGeometry_;
    VideoViewportSnapshot viewport_ = VideoViewportSnapshot::reset(VideoRenderMode::stretchFill);
    std::string lastScaleLogSignature_;
    double lastScaleLogTime_ = 0;
    std::string lastPixelFormatSignature_;

    VideoRenderFallbackFlags fallbackFlags_;  // render queue only
};

// The four-character code a pixel buffer is logged with: '420f', '420v' or 'BGRA'.
uint32_t pixelFormatCode(const PixelBuffer& buffer);
// The code's four bytes, most significant first, as ASCII; the decimal value when not ASCII.
std::string fourCCOrDecimalText(uint32_t code);

}  // namespace kavro
