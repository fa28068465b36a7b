// The one meeting point of the video pipeline and the video view: decoded
// frames go to the attached renderer (held weakly, so the pipeline keeps
// counting while no view exists), each presented frame is reported back, the
// desired render mode waits until a renderer can apply it, and the input view
// reads the presentation geometry here. Shared, one per process; callable from
// any thread. Its lock only guards its own fields: the renderer and the
// presented handler are always called after unlocking.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "video_receive/VideoFrameSink.h"

namespace kavro {

class VideoFramePresenter : public std::enable_shared_from_this<VideoFramePresenter> {
  public:
    using PresentedHandler = std::function<void(uint32_t frameID, SessionGeneration generation)>;

    static std::shared_ptr<VideoFramePresenter> create(
        VideoRenderMode desiredRenderMode = VideoRenderMode::stretchFill);

    void attach(const std::shared_ptr<VideoFrameSink>& renderer);
    // Lets go only of this renderer; a different attached one stays.
    void detach(const std::shared_ptr<VideoFrameSink>& renderer);
    void setDesiredRenderMode(VideoRenderMode mode);
    VideoRenderMode desiredRenderMode();
    void setPresentedHandler(PresentedHandler handler);

    // Without a renderer the frame is dropped.
    void present(DecodedVideoFrame frame);
    void reportPresented(uint32_t frameID, SessionGeneration generation);
    void clearSurface();
    // The renderer's geometry; without one, the desired mode with zero geometry.
    VideoViewportSnapshot viewportSnapshot();

  private:
    explicit VideoFramePresenter(VideoRenderMode desiredRenderMode) : desiredRenderMode_(desiredRenderMode) {}

    std::shared_ptr<VideoFrameSink> loadRenderer();

    std::mutex lock_;
    std::weak_ptr<VideoFrameSink> renderer_;
    PresentedHandler presentedHandler_;
    VideoRenderMode desiredRenderMode_;
};

}  // namespace kavro
