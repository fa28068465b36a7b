#include "platform/linux/qt/RasterVideoSurface.h"

#include <utility>

namespace kavro::platform {

RasterVideoSurface::RasterVideoSurface(int threadCount) : pipeline_(threadCount) {}

void RasterVideoSurface::setGeometryHandler(std::function<void(const Geometry&)> handler) {
    geometry_.setHandler(std::move(handler));
}

VideoKernelSet RasterVideoSurface::availableKernels() const {
    return RasterVideoPipeline::availableKernels();
}

std::optional<VideoSurface::Drawable> RasterVideoSurface::nextDrawable() {
    {
        std::lock_guard lock(mutex_);
        if (!requestRepaint_) return std::nullopt;
    }
    return geometry_.drawable();
}

QImage& RasterVideoSurface::backImage(int width, int height) {
    if (back_.width() != width || back_.height() != height)
        back_ = QImage(width, height, QImage::Format_RGB32);
    return back_;
}

bool RasterVideoSurface::present(VideoDrawRequest request) {
    if (!nextDrawable() || request.drawableWidth <= 0 || request.drawableHeight <= 0) return false;
    std::lock_guard draw(drawMutex_);
    QImage& image = backImage(request.drawableWidth, request.drawableHeight);
    if (image.isNull()) return false;
    pipeline_.draw(request, image.bits(), static_cast<size_t>(image.bytesPerLine()));
    return swapAndRepaint();
}

void RasterVideoSurface::presentBlack() {
    const auto drawable = nextDrawable();
    if (!drawable) return;
    std::lock_guard draw(drawMutex_);
    QImage& image = backImage(drawable->width, drawable->height);
    if (image.isNull()) return;
    RasterVideoPipeline::drawBlack(image.bits(), static_cast<size_t>(image.bytesPerLine()), image.width(),
                                   image.height());
    swapAndRepaint();
}

bool RasterVideoSurface::swapAndRepaint() {
    std::lock_guard lock(mutex_);
    if (!requestRepaint_) return false;
    std::swap(front_, back_);
    ++pictures_;
    requestRepaint_();
    return true;
}

void RasterVideoSurface::attachView(std::function<void()> requestRepaint) {
    std::lock_guard lock(mutex_);
    requestRepaint_ = std::move(requestRepaint);
}

void RasterVideoSurface::detachView() {
    std::lock_guard lock(mutex_);
    requestRepaint_ = nullptr;
}

void RasterVideoSurface::setGeometry(const Geometry& geometry) {
    geometry_.set(geometry);
}

VideoSurface::Geometry RasterVideoSurface::geometry() const {
    return geometry_.get();
}

void RasterVideoSurface::withFrontImage(const std::function<void(const QImage&, uint64_t)>& paint) const {
    std::lock_guard lock(mutex_);
    paint(front_, pictures_);
}

uint64_t RasterVideoSurface::pictureCount() const {
    std::lock_guard lock(mutex_);
    return pictures_;
}

}  // namespace kavro::platform
