// The geometry a video view publishes to its surface, and the surface's side
// of it: the current value and the renderer's handler, told of every change
// (and of the current value when it is set) without the lock held. Thread-safe.
#pragma once

#include <QWidget>
#include <functional>
#include <mutex>

#include "platform/VideoSurface.h"

namespace kavro::platform {

// The view's size in points, its pixels (at least 1 × 1) and pixels per point.
VideoSurface::Geometry videoSurfaceGeometry(const QWidget& view);

class VideoSurfaceGeometry {
  public:
    void setHandler(std::function<void(const VideoSurface::Geometry&)> handler);
    void set(const VideoSurface::Geometry& geometry);
    VideoSurface::Geometry get() const;
    // The drawable of the current geometry, in whole pixels.
    VideoSurface::Drawable drawable() const;

  private:
    mutable std::mutex mutex_;
    std::function<void(const VideoSurface::Geometry&)> handler_;
    VideoSurface::Geometry geometry_{{0, 0}, {1, 1}, 1.0};
};

}  // namespace kavro::platform
