#include "support/RecordingVideoSurface.h"

namespace kavro::test {

RecordingVideoSurface::RecordingVideoSurface(std::shared_ptr<platform::VideoSurface> inner)
    : inner_(std::move(inner)) {}

void RecordingVideoSurface::setGeometryHandler(std::function<void(const Geometry&)> handler) {
    if (inner_) {
        inner_->setGeometryHandler(std::move(handler));
        return;
    }
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
}

platform::VideoKernelSet RecordingVideoSurface::availableKernels() const {
    if (inner_) return inner_->availableKernels();
    std::lock_guard lock(mutex_);
    return kernels_;
}

std::optional<platform::VideoSurface::Drawable> RecordingVideoSurface::nextDrawable() {
    if (inner_) return inner_->nextDrawable();
    std::lock_guard lock(mutex_);
    return drawable_;
}

bool RecordingVideoSurface::present(platform::VideoDrawRequest request) {
    std::function<void(const platform::VideoDrawRequest&)> hook;
    {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
        hook = onPresent_;
    }
    if (hook) hook(request);
    return inner_ ? inner_->present(std::move(request)) : true;
}

void RecordingVideoSurface::presentBlack() {
    {
        std::lock_guard lock(mutex_);
        ++blackFrames_;
    }
    if (inner_) inner_->presentBlack();
}

void RecordingVideoSurface::setDrawable(std::optional<Drawable> drawable) {
    std::lock_guard lock(mutex_);
    drawable_ = drawable;
}

void RecordingVideoSurface::setKernels(platform::VideoKernelSet kernels) {
    std::lock_guard lock(mutex_);
    kernels_ = kernels;
}

void RecordingVideoSurface::setGeometry(const Geometry& geometry) {
    std::function<void(const Geometry&)> handler;
    {
        std::lock_guard lock(mutex_);
        handler = handler_;
    }
    if (handler) handler(geometry);
}

void RecordingVideoSurface::setOnPresent(std::function<void(const platform::VideoDrawRequest&)> hook) {
    std::lock_guard lock(mutex_);
    onPresent_ = std::move(hook);
}

std::vector<platform::VideoDrawRequest> RecordingVideoSurface::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::optional<platform::VideoDrawRequest> RecordingVideoSurface::lastRequest() const {
    std::lock_guard lock(mutex_);
    if (requests_.empty()) return std::nullopt;
    return requests_.back();
}

int RecordingVideoSurface::blackFrames() const {
    std::lock_guard lock(mutex_);
    return blackFrames_;
}

}  // namespace kavro::test
