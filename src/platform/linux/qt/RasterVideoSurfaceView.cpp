#include "platform/linux/qt/RasterVideoSurfaceView.h"

#include <QEvent>
#include <QMetaObject>
#include <QPainter>
#include <QPointer>
#include <QRegion>
#include <QTransform>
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
    const DevicePixelGrid grid = devicePixelGrid(*this);
    surface_->withFrontImage([&](const QImage& image, uint64_t number) {
        shownPicture_ = number;
        if (image.isNull()) {
            painter.fillRect(rect(), Qt::black);
            return;
        }
        if (image.size() != grid.size) {
            // A picture of the previous size, until the next one arrives.
            painter.setRenderHint(QPainter::SmoothPixmapTransform);
            painter.drawImage(rect(), image);
            return;
        }
        // In the window's device pixels, so that one picture pixel is one device pixel at any scale.
        const QTransform toDevice = painter.deviceTransform();
        painter.setWorldTransform(QTransform::fromTranslate(grid.origin.x(), grid.origin.y()) *
                                  toDevice.inverted());
        // The device pixels the widget covers beyond the grid's (its edges rounded the other way).
        const QRect covered = toDevice.mapRect(QRectF(rect())).toAlignedRect().translated(-grid.origin);
        for (const QRect& strip : QRegion(covered).subtracted(QRegion(QRect(QPoint(0, 0), grid.size))))
            painter.fillRect(strip, Qt::black);
        painter.drawImage(QPoint(0, 0), image);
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
    surface_->setGeometry(videoSurfaceGeometry(*this, devicePixelGrid(*this).size));
}

}  // namespace kavro::platform
