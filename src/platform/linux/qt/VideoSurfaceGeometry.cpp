#include "platform/linux/qt/VideoSurfaceGeometry.h"

#include <algorithm>
#include <cmath>

namespace kavro::platform {

namespace {

// Qt hands positions as device pixels divided by the scale; the product may fall a hair short.
constexpr double positionSlack = 1e-4;

int devicePixel(double logical, double scale) {
    return static_cast<int>(std::lround(logical * scale));
}

}  // namespace

Point DevicePixelGrid::viewPoint(QPointF position, QPointF widgetOffset) const {
    return viewPointOfDevicePixel(
        {static_cast<int>(std::floor((position.x() + widgetOffset.x()) * scale + positionSlack)),
         static_cast<int>(std::floor((position.y() + widgetOffset.y()) * scale + positionSlack))});
}

Point DevicePixelGrid::viewPointOfDevicePixel(QPoint pixel) const {
    const double column = pixel.x() - origin.x();
    const double row = pixel.y() - origin.y();
    return {(column + 0.5) / size.width() * logicalSize.width(),
            logicalSize.height() - (row + 0.5) / size.height() * logicalSize.height()};
}

DevicePixelGrid devicePixelGrid(const QWidget& widget) {
    DevicePixelGrid grid;
    grid.scale = widget.devicePixelRatioF();
    if (grid.scale <= 0) grid.scale = 1.0;
    const QPoint offset = widget.isWindow() ? QPoint(0, 0) : widget.mapTo(widget.window(), QPoint(0, 0));
    grid.origin = {devicePixel(offset.x(), grid.scale), devicePixel(offset.y(), grid.scale)};
    // As Qt places a widget on its window's pixels (a GL view's framebuffer included).
    grid.size = {std::max(devicePixel(widget.width(), grid.scale), 1),
                 std::max(devicePixel(widget.height(), grid.scale), 1)};
    grid.logicalSize = QSizeF(std::max(widget.width(), 1), std::max(widget.height(), 1));
    return grid;
}

VideoSurface::Geometry videoSurfaceGeometry(const QWidget& view, QSize drawable) {
    double scale = view.devicePixelRatioF();
    if (scale <= 0) scale = 1.0;
    VideoSurface::Geometry geometry;
    geometry.logicalSize = {static_cast<double>(view.width()), static_cast<double>(view.height())};
    geometry.drawableSize = {static_cast<double>(std::max(drawable.width(), 1)),
                             static_cast<double>(std::max(drawable.height(), 1))};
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
