#include "platform/linux/qt/GLVideoSurface.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace kavro::platform {

void GLVideoSurface::setGeometryHandler(std::function<void(const Geometry&)> handler) {
    geometry_.setHandler(std::move(handler));
}

VideoKernelSet GLVideoSurface::availableKernels() const {
    std::lock_guard lock(mutex_);
    return kernels_;
}

std::optional<VideoSurface::Drawable> GLVideoSurface::nextDrawable() {
    {
        std::lock_guard lock(mutex_);
        if (!requestRepaint_ || !usable_) return std::nullopt;
    }
    return geometry_.drawable();
}

bool GLVideoSurface::present(VideoDrawRequest request) {
    std::lock_guard lock(mutex_);
    if (!requestRepaint_ || !usable_) return false;
    work_ = std::move(request);
    requestRepaint_();
    return true;
}

void GLVideoSurface::presentBlack() {
    std::lock_guard lock(mutex_);
    if (!requestRepaint_ || !usable_) return;
    work_ = BlackFrame{};
    requestRepaint_();
}

void GLVideoSurface::attachView(std::function<void()> requestRepaint) {
    std::lock_guard lock(mutex_);
    requestRepaint_ = std::move(requestRepaint);
}

void GLVideoSurface::detachView() {
    std::lock_guard lock(mutex_);
    requestRepaint_ = nullptr;
    work_ = std::monostate{};
    usable_ = false;
}

void GLVideoSurface::setPipelineState(bool usable, VideoKernelSet kernels) {
    std::lock_guard lock(mutex_);
    usable_ = usable;
    kernels_ = kernels;
}

void GLVideoSurface::setGeometry(const Geometry& geometry) {
    geometry_.set(geometry);
}

VideoSurface::Geometry GLVideoSurface::geometry() const {
    return geometry_.get();
}

GLVideoSurface::Work GLVideoSurface::takeWork() {
    std::lock_guard lock(mutex_);
    return std::exchange(work_, std::monostate{});
}

}  // namespace kavro::platform
