// The video view: a QOpenGLWidget that hosts a GLVideoSurface and draws its
// newest work with a GLVideoPipeline straight into the widget's framebuffer on
// the UI thread. It publishes its size and pixel density to the surface (and so
// to the renderer); the framebuffer keeps the picture between frames, and after
// a resize the last frame is drawn again, stretched, until a new one arrives.
// UI thread only.
#pragma once

#include <QOpenGLWidget>
#include <memory>
#include <optional>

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
    // Shader passes of the last frame drawn.
    int lastPassCount() const { return pipeline_ ? pipeline_->lastPassCount() : 0; }

  protected:
    void initializeGL() override;
    void resizeGL(int width, int height) override;
    void paintGL() override;
    void showEvent(QShowEvent* event) override;
    bool event(QEvent* event) override;

  private:
    void updateSurfaceGeometry();
    void releasePipeline();
    // The framebuffer's size in device pixels.
    QSize framebufferSize() const;
    void drawLast(int width, int height);

    GLVideoPipeline::Options options_;
    std::shared_ptr<GLVideoSurface> surface_;
    std::unique_ptr<GLVideoPipeline> pipeline_;
    // What the framebuffer shows; drawn again when the framebuffer is new (none: black).
    std::optional<VideoDrawRequest> last_;
    bool framebufferFresh_ = true;
    int composedCount_ = 0;
};

}  // namespace kavro::platform
