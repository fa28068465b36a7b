// A video surface for renderer tests: records every request and black frame,
// reports a chosen drawable and kernel set, and can forward to a real surface
// (then the drawable, kernels and geometry are the real surface's).
// Thread-safe.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/VideoSurface.h"

namespace kavro::test {

class RecordingVideoSurface final : public platform::VideoSurface {
  public:
    explicit RecordingVideoSurface(std::shared_ptr<platform::VideoSurface> inner = nullptr);

    void setGeometryHandler(std::function<void(const Geometry&)> handler) override;
    platform::VideoKernelSet availableKernels() const override;
    std::optional<Drawable> nextDrawable() override;
    bool present(platform::VideoDrawRequest request) override;
    void presentBlack() override;

    // Without an inner surface: what the renderer sees.
    void setDrawable(std::optional<Drawable> drawable);
    void setKernels(platform::VideoKernelSet kernels);
    void setGeometry(const Geometry& geometry);  // calls the handler like a view would
    // Runs inside present(), before it returns (a slow or re-entrant draw).
    void setOnPresent(std::function<void(const platform::VideoDrawRequest&)> hook);

    std::vector<platform::VideoDrawRequest> requests() const;
    std::optional<platform::VideoDrawRequest> lastRequest() const;
    int blackFrames() const;

  private:
    std::shared_ptr<platform::VideoSurface> inner_;
    mutable std::mutex mutex_;
    std::function<void(const Geometry&)> handler_;
    std::optional<Drawable> drawable_ = Drawable{1600, 900};
    platform::VideoKernelSet kernels_ = platform::VideoKernelSet::all();
    std::function<void(const platform::VideoDrawRequest&)> onPresent_;
    std::vector<platform::VideoDrawRequest> requests_;
    int blackFrames_ = 0;
};

}  // namespace kavro::test
