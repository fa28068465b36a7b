#include "platform/linux/qt/QtInputCaptureWidget.h"

#include <QCursor>
#include <QDir>
#include <QDragEnterEvent>
#include <QEnterEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMimeData>
#include <QMouseEvent>
#include <QUrl>
#include <QWheelEvent>
#include <cmath>

#include "platform/linux/qt/VideoSurfaceGeometry.h"
#include "platform/linux/x11/X11KeyCodes.h"
#include "platform/linux/x11/X11PointerQuery.h"

namespace kavro::platform {

namespace {

int buttonNumber(Qt::MouseButton button) {
    switch (button) {
        case Qt::LeftButton:
            return 0;
        case Qt::RightButton:
            return 1;
        case Qt::MiddleButton:
            return 2;
        case Qt::BackButton:
            return 3;
        case Qt::ForwardButton:
            return 4;
        default:
            return 5;
    }
}

Point point(QPointF position) {
    return {position.x(), position.y()};
}

}  // namespace

QtInputCaptureWidget::QtInputCaptureWidget(std::shared_ptr<GlobalPointer> globalPointer, QWidget* parent)
    : QWidget(parent), globalPointer_(std::move(globalPointer)) {
    // Qt on X rounds a scaled window's pointer positions to whole points; the server keeps the pixel.
    if (QGuiApplication::platformName() == "xcb") windowPointer_ = std::make_unique<X11PointerQuery>();
    setMouseTracking(true);
    setFocusPolicy(Qt::StrongFocus);
    setAcceptDrops(true);
    setAttribute(Qt::WA_NoSystemBackground);
    setAutoFillBackground(false);
}

QtInputCaptureWidget::~QtInputCaptureWidget() {
    if (observedWindow_) observedWindow_->removeEventFilter(this);
    if (handler_) handler_->surfaceWillBeDestroyed();
}

void QtInputCaptureWidget::setEventHandler(std::shared_ptr<InputCaptureEventHandler> handler) {
    handler_ = std::move(handler);
}

Rect QtInputCaptureWidget::bounds() const {
    return {0, 0, static_cast<double>(width()), static_cast<double>(height())};
}

bool QtInputCaptureWidget::hasWindow() const {
    return isVisible();
}

bool QtInputCaptureWidget::isKeyWindow() const {
    return isVisible() && (isActiveWindow() || activationPending_);
}

void QtInputCaptureWidget::makeKeyWindow() {
    QWidget* top = window();
    if (top->isActiveWindow()) return;
    // X activates asynchronously: the click that asked for it still counts as made in the key window.
    activationPending_ = true;
    top->activateWindow();
}

void QtInputCaptureWidget::makeFirstResponder() {
    setFocus(Qt::OtherFocusReason);
}

QPointF QtInputCaptureWidget::windowOffset() const {
    return isWindow() ? QPointF(0, 0) : QPointF(mapTo(window(), QPoint(0, 0)));
}

Point QtInputCaptureWidget::viewPoint(QPointF position) const {
    const QPointF offset = windowOffset();
    const DevicePixelGrid grid = devicePixelGrid(*this);
    if (auto pixel = serverDevicePixel(position + offset, grid.scale))
        return grid.viewPointOfDevicePixel(*pixel);
    return grid.viewPoint(position, offset);
}

Point QtInputCaptureWidget::mouseViewPoint(const QMouseEvent& event) const {
    const DevicePixelGrid grid = devicePixelGrid(*this);
    if (grid.scale != 1.0) {
        // An event made by a program may carry its widget position as the window's: only one
        // within the widget position's point counts.
        const QPointF window = event.scenePosition();
        const QPointF widget = event.position() + windowOffset();
        if (std::abs(window.x() - widget.x()) <= 1 && std::abs(window.y() - widget.y()) <= 1)
            return grid.viewPoint(window, QPointF(0, 0));
    }
    return viewPoint(event.position());
}

std::optional<QPoint> QtInputCaptureWidget::serverDevicePixel(QPointF windowPosition, double scale) const {
    if (!windowPointer_ || scale == 1.0) return std::nullopt;
    const auto state = windowPointer_->query(window()->winId());
    if (!state) return std::nullopt;
    const Point device = state->windowPosition;
    // The pointer may have moved on since the event: only an answer within the event's point counts.
    if (std::abs(device.x / scale - windowPosition.x()) > 1 ||
        std::abs(device.y / scale - windowPosition.y()) > 1)
        return std::nullopt;
    return QPoint(static_cast<int>(device.x), static_cast<int>(device.y));
}

std::optional<Point> QtInputCaptureWidget::viewPointFromScreen(Point screenPoint) const {
    if (!isVisible()) return std::nullopt;
    return viewPoint(mapFromGlobal(QPointF(screenPoint.x, screenPoint.y)));
}

uint64_t QtInputCaptureWidget::currentModifierFlags() const {
    return globalPointer_ ? globalPointer_->modifierFlags() : 0;
}

void QtInputCaptureWidget::setCursor(InputCaptureCursor cursor) {
    QWidget::setCursor(cursor == InputCaptureCursor::dragCopy ? Qt::DragCopyCursor : Qt::ArrowCursor);
}

InputCaptureKeyEvent QtInputCaptureWidget::keyEvent(const QKeyEvent& event, bool pressed) const {
    const uint32_t x11KeyCode = event.nativeScanCode();
    InputCaptureKeyEvent key;
    key.keyCode = keyCodeFromX11KeyCode(x11KeyCode);
    key.isRepeat = event.isAutoRepeat();
    key.modifierFlags = modifierFlagsAfterX11KeyEvent(event.nativeModifiers(), x11KeyCode, pressed);
    return key;
}

InputCapturePointerEvent QtInputCaptureWidget::pointerEvent(const QMouseEvent& event) const {
    return {mouseViewPoint(event), point(event.globalPosition()), buttonNumber(event.button())};
}

InputCaptureFileDrag QtInputCaptureWidget::fileDrag(const QDropEvent& event) const {
    InputCaptureFileDrag drag;
    drag.viewPoint = viewPoint(event.position());
    if (const QMimeData* data = event.mimeData()) {
        for (const QUrl& url : data->urls()) {
            if (!url.isLocalFile()) continue;
            drag.fileURLs.push_back(
                QUrl::fromLocalFile(QDir::cleanPath(url.toLocalFile())).toString().toStdString());
        }
    }
    return drag;
}

bool QtInputCaptureWidget::event(QEvent* event) {
    // A capture widget that is its own window watches itself.
    if (isWindow()) windowEvent(*event);
    if (handler_ && (event->type() == QEvent::ShortcutOverride || event->type() == QEvent::KeyPress)) {
        auto* key = static_cast<QKeyEvent*>(event);
        if (handler_->claimsKeyEquivalent(keyEvent(*key, true))) {
            if (event->type() == QEvent::ShortcutOverride) {
                event->accept();
                return true;
            }
            // Straight to the key handler: Tab must not move the focus while it goes to the peer.
            keyPressEvent(key);
            return true;
        }
    }
    return QWidget::event(event);
}

bool QtInputCaptureWidget::eventFilter(QObject* watched, QEvent* event) {
    if (watched == observedWindow_) windowEvent(*event);
    return QWidget::eventFilter(watched, event);
}

void QtInputCaptureWidget::windowEvent(const QEvent& event) {
    switch (event.type()) {
        case QEvent::WindowActivate:
            activationPending_ = false;
            break;
        case QEvent::WindowDeactivate:
            activationPending_ = false;
            if (handler_) handler_->windowDidResignKey();
            break;
        case QEvent::Close:
            if (handler_) handler_->windowWillClose();
            break;
        default:
            break;
    }
}

void QtInputCaptureWidget::observeWindow() {
    QWidget* top = window();
    if (observedWindow_ == top || top == this) return;
    if (observedWindow_) observedWindow_->removeEventFilter(this);
    observedWindow_ = top;
    top->installEventFilter(this);
}

void QtInputCaptureWidget::showEvent(QShowEvent* event) {
    observeWindow();
    if (handler_) handler_->movedToWindow(true);
    QWidget::showEvent(event);
}

void QtInputCaptureWidget::hideEvent(QHideEvent* event) {
    if (handler_) handler_->movedToWindow(false);
    QWidget::hideEvent(event);
}

void QtInputCaptureWidget::enterEvent(QEnterEvent* event) {
    if (handler_) handler_->mouseEntered({viewPoint(event->position()), point(event->globalPosition())});
}

void QtInputCaptureWidget::leaveEvent(QEvent*) {
    if (!handler_) return;
    const QPoint global = QCursor::pos();
    const Point screenPoint{static_cast<double>(global.x()), static_cast<double>(global.y())};
    handler_->mouseExited({viewPoint(mapFromGlobal(QPointF(global))), screenPoint});
}

void QtInputCaptureWidget::mouseMoveEvent(QMouseEvent* event) {
    if (!handler_) return;
    const InputCapturePointerEvent pointer = pointerEvent(*event);
    if (event->buttons() & Qt::LeftButton) {
        handler_->mouseDragged(pointer);
    } else if (event->buttons() != Qt::NoButton) {
        handler_->otherMouseDragged(pointer);
    } else {
        handler_->mouseMoved(pointer);
    }
}

void QtInputCaptureWidget::mousePressEvent(QMouseEvent* event) {
    bool handled = false;
    if (handler_) {
        const InputCapturePointerEvent pointer = pointerEvent(*event);
        switch (event->button()) {
            case Qt::LeftButton:
                handled = handler_->mouseDown(pointer);
                break;
            case Qt::RightButton:
                handled = handler_->rightMouseDown(pointer);
                break;
            default:
                handled = handler_->otherMouseDown(pointer);
                break;
        }
    }
    if (handled) {
        event->accept();
    } else {
        QWidget::mousePressEvent(event);
    }
}

void QtInputCaptureWidget::mouseReleaseEvent(QMouseEvent* event) {
    bool handled = false;
    if (handler_) {
        const InputCapturePointerEvent pointer = pointerEvent(*event);
        switch (event->button()) {
            case Qt::LeftButton:
                handled = handler_->mouseUp(pointer);
                break;
            case Qt::RightButton:
                handled = handler_->rightMouseUp(pointer);
                break;
            default:
                handled = handler_->otherMouseUp(pointer);
                break;
        }
    }
    if (handled) {
        event->accept();
    } else {
        QWidget::mouseReleaseEvent(event);
    }
}

void QtInputCaptureWidget::wheelEvent(QWheelEvent* event) {
    InputCaptureWheelEvent wheel{viewPoint(event->position()), point(event->globalPosition())};
    if (!event->pixelDelta().isNull()) {
        wheel.hasPreciseDeltas = true;
        wheel.deltaY = event->pixelDelta().y();
    } else {
        // 120 units per notch: the delta in lines.
        wheel.deltaY = event->angleDelta().y() / 120.0;
    }
    if (handler_ && handler_->scrollWheel(wheel)) {
        event->accept();
    } else {
        QWidget::wheelEvent(event);
    }
}

void QtInputCaptureWidget::keyPressEvent(QKeyEvent* event) {
    if (handler_ && handler_->keyDown(keyEvent(*event, true))) {
        event->accept();
    } else {
        QWidget::keyPressEvent(event);
    }
}

void QtInputCaptureWidget::keyReleaseEvent(QKeyEvent* event) {
    // An auto-repeat arrives as a release and a press; only the press goes on.
    if (event->isAutoRepeat()) {
        event->accept();
        return;
    }
    if (handler_ && handler_->keyUp(keyEvent(*event, false))) {
        event->accept();
    } else {
        QWidget::keyReleaseEvent(event);
    }
}

void QtInputCaptureWidget::dragEnterEvent(QDragEnterEvent* event) {
    if (!handler_) return QWidget::dragEnterEvent(event);
    // Accepted so that moves over the picture keep arriving; the action says whether a drop would copy.
    event->accept();
    const bool copy = handler_->draggingEntered(fileDrag(*event)) == InputCaptureDragOperation::copy;
    event->setDropAction(copy ? Qt::CopyAction : Qt::IgnoreAction);
}

void QtInputCaptureWidget::dragMoveEvent(QDragMoveEvent* event) {
    if (!handler_) return QWidget::dragMoveEvent(event);
    const bool copy = handler_->draggingUpdated(fileDrag(*event)) == InputCaptureDragOperation::copy;
    if (copy) {
        event->setDropAction(Qt::CopyAction);
        event->accept();
    } else {
        event->ignore();
    }
}

void QtInputCaptureWidget::dragLeaveEvent(QDragLeaveEvent* event) {
    if (handler_) handler_->draggingExited();
    QWidget::dragLeaveEvent(event);
}

void QtInputCaptureWidget::dropEvent(QDropEvent* event) {
    if (!handler_) return QWidget::dropEvent(event);
    const InputCaptureFileDrag drag = fileDrag(*event);
    if (!handler_->prepareForDragOperation(drag)) {
        event->ignore();
        handler_->concludeDragOperation();
        return;
    }
    if (handler_->performDragOperation(drag)) {
        event->setDropAction(Qt::CopyAction);
        event->accept();
    } else {
        event->ignore();
    }
    handler_->concludeDragOperation();
}

}  // namespace kavro::platform
