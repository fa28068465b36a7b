#include "platform/linux/qt/VideoSurfaceGeometry.h"

#include <algorithm>
#include <cmath>

namespace kavro::platform {

VideoSurface::Geometry videoSurfaceGeometry(const QWidget& view) {
    double scale = view.devicePixelRatioF();
    if (scale <= 0) scale = 2.0;
    const double width = view.width();
    const double height = view.height();
    VideoSurface::Geometry geometry;
    geometry.logicalSize = {width, height};
    geometry.drawableSize = {std::max(width * scale, 1.0), std::max(height * scale, 1.0)};
    geometry.backingScaleFactor = scale;
    return geometry;
}

void VideoSurfaceGeometry::setHandler(std::function<void(const VideoSurface::Geometry&)> handler) {
    VideoSurface::Geometry current;
    {
        std::lock_guard lock(mutex_);
        handler_ = handler;
        current = geometry_;
    }
    if (handler) handler(current);
}

void VideoSurfaceGeometry::set(const VideoSurface::Geometry& geometry) {
    std::function<void(const VideoSurface::Geometry&)> handler;
    {
        std::lock_guard lock(mutex_);
        if (geometry == geometry_) return;
        geometry_ = geometry;
        handler = handler_;
    }
    if (handler) handler(geometry);
}

VideoSurface::Geometry VideoSurfaceGeometry::get() const {
    std::lock_guard lock(mutex_);
    return geometry_;
}

VideoSurface::Drawable VideoSurfaceGeometry::drawable() const {
    const VideoSurface::Geometry geometry = get();
    return {std::max(static_cast<int>(std::lround(geometry.drawableSize.width)), 1),
            std::max(static_cast<int>(std::lround(geometry.drawableSize.height)), 1)};
}

}  // namespace kavro::platform
