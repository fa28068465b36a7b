#include "video_receive/VideoFramePresenter.h"

namespace kavro {

std::shared_ptr<VideoFramePresenter> VideoFramePresenter::create(VideoRenderMode desiredRenderMode) {
    return std::shared_ptr<VideoFramePresenter>(new VideoFramePresenter(desiredRenderMode));
}

std::shared_ptr<VideoFrameSink> VideoFramePresenter::loadRenderer() {
    std::lock_guard lock(lock_);
    return renderer_.lock();
}

void VideoFramePresenter::attach(const std::shared_ptr<VideoFrameSink>& renderer) {
    VideoRenderMode mode = VideoRenderMode::stretchFill;
    {
        std::lock_guard lock(lock_);
        renderer_ = renderer;
        mode = desiredRenderMode_;
    }
    if (renderer) renderer->setRenderMode(mode);
}

void VideoFramePresenter::detach(const std::shared_ptr<VideoFrameSink>& renderer) {
    std::lock_guard lock(lock_);
    if (renderer_.lock() == renderer) renderer_.reset();
}

void VideoFramePresenter::setDesiredRenderMode(VideoRenderMode mode) {
    std::shared_ptr<VideoFrameSink> renderer;
    {
        std::lock_guard lock(lock_);
        desiredRenderMode_ = mode;
        renderer = renderer_.lock();
    }
    if (renderer) renderer->setRenderMode(mode);
}

VideoRenderMode VideoFramePresenter::desiredRenderMode() {
    std::lock_guard lock(lock_);
    return desiredRenderMode_;
}

void VideoFramePresenter::setPresentedHandler(PresentedHandler handler) {
    std::lock_guard lock(lock_);
    presentedHandler_ = std::move(handler);
}

void VideoFramePresenter::present(DecodedVideoFrame frame) {
    auto renderer = loadRenderer();
    if (!renderer) return;
    std::weak_ptr<VideoFramePresenter> weak = weak_from_this();
    renderer->enqueue(std::move(frame), [weak](uint32_t frameID, SessionGeneration generation) {
        if (auto self = weak.lock()) self->reportPresented(frameID, generation);
    });
}

void VideoFramePresenter::reportPresented(uint32_t frameID, SessionGeneration generation) {
    PresentedHandler handler;
    {
        std::lock_guard lock(lock_);
        handler = presentedHandler_;
    }
    if (handler) handler(frameID, generation);
}

void VideoFramePresenter::clearSurface() {
    if (auto renderer = loadRenderer()) renderer->clear();
}

VideoViewportSnapshot VideoFramePresenter::viewportSnapshot() {
    std::shared_ptr<VideoFrameSink> renderer;
    VideoRenderMode mode = VideoRenderMode::stretchFill;
    {
        std::lock_guard lock(lock_);
        renderer = renderer_.lock();
        mode = desiredRenderMode_;
    }
    if (renderer) return renderer->viewport();
    return VideoViewportSnapshot::reset(mode);
}

}  // namespace kavro
