#include "platform/linux/qt/GLVideoSurfaceView.h"

#include <QEvent>
#include <QMetaObject>
#include <QOpenGLContext>
#include <QSurfaceFormat>
#include <algorithm>
#include <cmath>

namespace kavro::platform {

GLVideoSurfaceView::GLVideoSurfaceView(QWidget* parent, GLVideoPipeline::Options options)
    : QOpenGLWidget(parent), options_(options), surface_(std::make_shared<GLVideoSurface>()) {
    QSurfaceFormat format = QSurfaceFormat::defaultFormat();
    format.setRenderableType(QSurfaceFormat::OpenGL);
    format.setVersion(3, 3);
    format.setProfile(QSurfaceFormat::CoreProfile);
    format.setSwapInterval(1);
    setFormat(format);
    // The framebuffer keeps its picture between repaints, so one without a new frame draws nothing.
    setUpdateBehavior(QOpenGLWidget::PartialUpdate);
    // Repaints are requested from the render queue; the queued call is dropped if the view is gone.
    surface_->attachView([this] {
        QMetaObject::invokeMethod(
            this, [this] { update(); }, Qt::QueuedConnection);
    });
    updateSurfaceGeometry();
}

GLVideoSurfaceView::~GLVideoSurfaceView() {
    // The base class destroys the context after this object's members are gone.
    if (context()) disconnect(context(), nullptr, this, nullptr);
    surface_->detachView();
    releasePipeline();
}

void GLVideoSurfaceView::releasePipeline() {
    if (!pipeline_) return;
    makeCurrent();
    pipeline_.reset();
    doneCurrent();
}

std::string GLVideoSurfaceView::pipelineBuildLog() const {
    return pipeline_ ? pipeline_->buildLog() : "";
}

void GLVideoSurfaceView::initializeGL() {
    // A new context (the widget was moved to another window) needs new programs and textures.
    pipeline_ = std::make_unique<GLVideoPipeline>(options_);
    const bool usable = pipeline_->initialize();
    surface_->setPipelineState(usable, pipeline_->availableKernels());
    framebufferFresh_ = true;
    connect(context(), &QOpenGLContext::aboutToBeDestroyed, this, [this] {
        surface_->setPipelineState(false, {});
        releasePipeline();
    });
}

void GLVideoSurfaceView::resizeGL(int, int) {
    // The widget's framebuffer was made anew.
    framebufferFresh_ = true;
    updateSurfaceGeometry();
}

void GLVideoSurfaceView::showEvent(QShowEvent* event) {
    QOpenGLWidget::showEvent(event);
    updateSurfaceGeometry();
}

bool GLVideoSurfaceView::event(QEvent* event) {
    const bool handled = QOpenGLWidget::event(event);
    // A window moved to a screen of another pixel density keeps its size in points.
    if (event->type() == QEvent::ScreenChangeInternal) updateSurfaceGeometry();
    return handled;
}

void GLVideoSurfaceView::updateSurfaceGeometry() {
    surface_->setGeometry(videoSurfaceGeometry(*this, framebufferSize()));
}

QSize GLVideoSurfaceView::framebufferSize() const {
    // As the widget sizes its framebuffer, which Qt places on the window's device pixels.
    return size() * devicePixelRatioF();
}

void GLVideoSurfaceView::drawLast(int width, int height) {
    if (last_) {
        pipeline_->draw(*last_, defaultFramebufferObject(), width, height);
    } else {
        pipeline_->drawBlack(defaultFramebufferObject(), width, height);
    }
    framebufferFresh_ = false;
}

void GLVideoSurfaceView::paintGL() {
    if (!pipeline_) return;
    const QSize framebuffer = framebufferSize();
    const int width = framebuffer.width();
    const int height = framebuffer.height();
    auto work = surface_->takeWork();
    if (auto* request = std::get_if<VideoDrawRequest>(&work)) {
        last_ = std::move(*request);
        drawLast(width, height);
        ++composedCount_;
    } else if (std::holds_alternative<GLVideoSurface::BlackFrame>(work)) {
        last_.reset();
        drawLast(width, height);
        ++composedCount_;
    } else if (framebufferFresh_) {
        drawLast(width, height);
    }
}

}  // namespace kavro::platform
