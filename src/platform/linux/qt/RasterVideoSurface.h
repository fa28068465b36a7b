// The video surface of a RasterVideoSurfaceView: draws each request on the
// calling thread (the render queue) with a RasterVideoPipeline into the back
// of two images, swaps them and asks the view to repaint; the view shows the
// front one. Refuses frames once the view is gone. Thread-safe; the geometry
// handler is called without its lock.
#pragma once

#include <QImage>
#include <cstdint>
#include <functional>
#include <mutex>

#include "platform/VideoSurface.h"
#include "platform/linux/qt/VideoSurfaceGeometry.h"
#include "video_receive/drawing/RasterVideoPipeline.h"

namespace kavro::platform {

class RasterVideoSurface final : public VideoSurface {
  public:
    explicit RasterVideoSurface(int threadCount = RasterVideoPipeline::defaultThreadCount());

    void setGeometryHandler(std::function<void(const Geometry&)> handler) override;
    VideoKernelSet availableKernels() const override;
    std::optional<Drawable> nextDrawable() override;
    bool present(VideoDrawRequest request) override;
    void presentBlack() override;

    // The view's side (UI thread).
    void attachView(std::function<void()> requestRepaint);
    void detachView();
    void setGeometry(const Geometry& geometry);
    Geometry geometry() const;
    // Calls `paint` with the newest finished picture (null before the first) and its number under the
    // surface's lock. Pictures are numbered from 1 as they are finished.
    void withFrontImage(const std::function<void(const QImage&, uint64_t number)>& paint) const;
    // How many pictures have been finished so far.
    uint64_t pictureCount() const;

  private:
    // The back image, shaped for the drawable; the caller draws into it and then calls swapAndRepaint().
    QImage& backImage(int width, int height);
    bool swapAndRepaint();

    mutable std::mutex mutex_;
    std::function<void()> requestRepaint_;
    VideoSurfaceGeometry geometry_;
    QImage front_;
    uint64_t pictures_ = 0;
    std::mutex drawMutex_;  // one draw at a time; guards back_ and the pipeline
    QImage back_;
    RasterVideoPipeline pipeline_;
};

}  // namespace kavro::platform
