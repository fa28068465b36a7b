#include "platform/linux/qt/RasterVideoSurfaceView.h"

#include <QEvent>
#include <QMetaObject>
#include <QPainter>
#include <QPointer>
#include <algorithm>

namespace kavro::platform {

RasterVideoSurfaceView::RasterVideoSurfaceView(QWidget* parent, int threadCount)
    : QWidget(parent), surface_(std::make_shared<RasterVideoSurface>(threadCount)) {
    // Every pixel is painted, so Qt neither clears nor composes what lies beneath.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAttribute(Qt::WA_NoSystemBackground);
    QPointer<RasterVideoSurfaceView> self(this);
    surface_->attachView([self] {
        QMetaObject::invokeMethod(
            self.data(),
            [self] {
                if (self) self->update();
            },
            Qt::QueuedConnection);
    });
    updateSurfaceGeometry();
}

RasterVideoSurfaceView::~RasterVideoSurfaceView() {
    surface_->detachView();
}

void RasterVideoSurfaceView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    surface_->withFrontImage([&](const QImage& image, uint64_t number) {
        shownPicture_ = number;
        if (image.isNull()) {
            painter.fillRect(rect(), Qt::black);
            return;
        }
        const QSize logical = image.deviceIndependentSize().toSize();
        if (logical == size()) {
            painter.drawImage(QPoint(0, 0), image);
        } else {
            painter.setRenderHint(QPainter::SmoothPixmapTransform);
            painter.drawImage(rect(), image);
        }
    });
}

void RasterVideoSurfaceView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    updateSurfaceGeometry();
}

void RasterVideoSurfaceView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    updateSurfaceGeometry();
}

bool RasterVideoSurfaceView::event(QEvent* event) {
    const bool handled = QWidget::event(event);
    // A window moved to a screen of another pixel density keeps its size in points.
    if (event->type() == QEvent::ScreenChangeInternal) updateSurfaceGeometry();
    return handled;
}

void RasterVideoSurfaceView::updateSurfaceGeometry() {
    surface_->setGeometry(videoSurfaceGeometry(*this));
}

}  // namespace kavro::platform
