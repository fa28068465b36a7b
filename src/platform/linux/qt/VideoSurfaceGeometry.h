// The geometry a video view publishes to its surface, and the surface's side
// of it: the current value and the renderer's handler, told of every change
// (and of the current value when it is set) without the lock held. Thread-safe.
#pragma once

#include <QWidget>
#include <functional>
#include <mutex>

#include "platform/VideoSurface.h"

namespace kavro::platform {

// Where a widget lies on its window's device pixels: its top-left corner
// rounded to a whole device pixel and its size in whole device pixels (at
// least 1 × 1), so that a picture of that size is drawn pixel for pixel at
// any scale, fractional ones included.
struct DevicePixelGrid {
    QPoint origin;  // in the window's device pixels
    QSize size;
    QSizeF logicalSize;  // the widget's size in points
    double scale = 1;    // device pixels per point

    // The view point (points, origin bottom-left) of the centre of the device
    // pixel under a widget position, as the video geometry maps view points.
    Point viewPoint(QPointF position, QPointF widgetOffset) const;
    // The same for a device pixel of the window, counted from its top-left corner.
    Point viewPointOfDevicePixel(QPoint pixel) const;
};

DevicePixelGrid devicePixelGrid(const QWidget& widget);

// The view's size in points, the pixels it draws (at least 1 × 1) and pixels per point.
VideoSurface::Geometry videoSurfaceGeometry(const QWidget& view, QSize drawable);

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
