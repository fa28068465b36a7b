// The video surface of a GLVideoSurfaceView, shared with the renderer: keeps
// the newest draw request (or a black frame) until the view's next repaint,
// reports the view's geometry and kernels, and refuses frames once the view is
// gone or its GL pipeline is unusable. Thread-safe; handlers are called without its lock.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <variant>

#include "platform/VideoSurface.h"
#include "platform/linux/qt/VideoSurfaceGeometry.h"

namespace kavro::platform {

class GLVideoSurface final : public VideoSurface {
  public:
    void setGeometryHandler(std::function<void(const Geometry&)> handler) override;
    VideoKernelSet availableKernels() const override;
    std::optional<Drawable> nextDrawable() override;
    bool present(VideoDrawRequest request) override;
    void presentBlack() override;

    // The view's side (UI thread).
    struct BlackFrame {};
    using Work = std::variant<std::monostate, VideoDrawRequest, BlackFrame>;
    void attachView(std::function<void()> requestRepaint);
    void detachView();
    void setPipelineState(bool usable, VideoKernelSet kernels);
    void setGeometry(const Geometry& geometry);
    Geometry geometry() const;
    // What the next repaint has to compose; empty when only the last frame is to be shown again.
    Work takeWork();

  private:
    mutable std::mutex mutex_;
    std::function<void()> requestRepaint_;
    VideoSurfaceGeometry geometry_;
    bool usable_ = false;
    VideoKernelSet kernels_;
    Work work_;
};

}  // namespace kavro::platform
