// The video view: a QOpenGLWidget that hosts a GLVideoSurface and draws its
// newest work with a GLVideoPipeline on the UI thread. It publishes its size
// and pixel density to the surface (and so to the renderer) and keeps showing
// the last composed frame, stretched, until a new one arrives. UI thread only.
#pragma once

#include <QOpenGLWidget>
#include <memory>

#include "platform/linux/qt/GLVideoPipeline.h"
#include "platform/linux/qt/GLVideoSurface.h"

namespace kavro::platform {

class GLVideoSurfaceView : public QOpenGLWidget {
  public:
    explicit GLVideoSurfaceView(QWidget* parent = nullptr, GLVideoPipeline::Options options = {});
    ~GLVideoSurfaceView() override;

    std::shared_ptr<GLVideoSurface> surface() const { return surface_; }
    // Empty until the GL context exists; then the messages of programs that failed to build.
    std::string pipelineBuildLog() const;
    // Number of repaints that composed new work (a frame or black).
    int composedCount() const { return composedCount_; }

  protected:
    void initializeGL() override;
    void resizeGL(int width, int height) override;
    void paintGL() override;
    void showEvent(QShowEvent* event) override;
    bool event(QEvent* event) override;

  private:
    void updateSurfaceGeometry();
    void releasePipeline();

    GLVideoPipeline::Options options_;
    std::shared_ptr<GLVideoSurface> surface_;
    std::unique_ptr<GLVideoPipeline> pipeline_;
    int composedCount_ = 0;
};

}  // namespace kavro::platform
