// The video view for software GL: a plain QWidget (no GL anywhere in the
// window, so Qt shows it through its shared-memory backing store) that
// publishes its size and pixel density to its RasterVideoSurface and paints the
// surface's newest picture, stretched to its size until a picture of the new
// size arrives; black before the first. UI thread only.
#pragma once

#include <QWidget>
#include <memory>

#include "platform/linux/qt/RasterVideoSurface.h"

namespace kavro::platform {

class RasterVideoSurfaceView : public QWidget {
  public:
    explicit RasterVideoSurfaceView(QWidget* parent = nullptr,
                                    int threadCount = RasterVideoPipeline::defaultThreadCount());
    ~RasterVideoSurfaceView() override;

    std::shared_ptr<RasterVideoSurface> surface() const { return surface_; }
    // The number of the newest picture a repaint has shown (see RasterVideoSurface::pictureCount).
    uint64_t shownPicture() const { return shownPicture_; }

  protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    bool event(QEvent* event) override;

  private:
    void updateSurfaceGeometry();

    std::shared_ptr<RasterVideoSurface> surface_;
    uint64_t shownPicture_ = 0;
};

}  // namespace kavro::platform
