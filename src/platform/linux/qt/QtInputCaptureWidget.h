// The transparent input layer over the remote picture, as a Qt widget (X11 or Wayland):
// it paints nothing, tracks the mouse, takes keyboard focus, accepts file
// drags, and turns Qt's events into the platform-neutral events of one
// InputCaptureEventHandler. Keys are identified by their X key codes (never by
// Qt's key enumeration, which folds left and right modifiers together) and
// translated into the key table's vocabulary; a key press the handler claims
// is kept from the window's shortcuts. Positions become view points with the
// origin at the bottom left, each device pixel represented by its centre, at
// any scale. UI thread only; tells the handler before it is destroyed.
#pragma once

#include <QPointer>
#include <QWidget>
#include <memory>
#include <optional>

#include "platform/GlobalPointer.h"
#include "platform/InputCaptureSurface.h"

class QKeyEvent;

namespace kavro::platform {

class X11PointerQuery;

class QtInputCaptureWidget final : public QWidget, public InputCaptureSurface {
  public:
    QtInputCaptureWidget(std::shared_ptr<GlobalPointer> globalPointer, QWidget* parent = nullptr);
    ~QtInputCaptureWidget() override;

    void setEventHandler(std::shared_ptr<InputCaptureEventHandler> handler);
    const std::shared_ptr<InputCaptureEventHandler>& eventHandler() const { return handler_; }

    // InputCaptureSurface.
    Rect bounds() const override;
    bool hasWindow() const override;
    bool isKeyWindow() const override;
    void makeKeyWindow() override;
    void makeFirstResponder() override;
    std::optional<Point> viewPointFromScreen(Point screenPoint) const override;
    uint64_t currentModifierFlags() const override;
    void setCursor(InputCaptureCursor cursor) override;

    // A widget position (top-left origin) as a view point: the centre of the device pixel under it.
    Point viewPoint(QPointF position) const;

  protected:
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dragLeaveEvent(QDragLeaveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

  private:
    InputCaptureKeyEvent keyEvent(const QKeyEvent& event, bool pressed) const;
    InputCapturePointerEvent pointerEvent(const QMouseEvent& event) const;
    // A mouse event's view point. Qt rounds the widget's position of a scaled window's mouse event
    // to whole points but keeps the window's own unrounded (on X the device pixel divided by the
    // scale, on Wayland the compositor's fixed-point position): that counts, with no question to
    // the server, where the two positions agree.
    Point mouseViewPoint(const QMouseEvent& event) const;
    InputCaptureFileDrag fileDrag(const QDropEvent& event) const;
    // The device pixel of the window under the pointer as the X server has it, when Qt's position
    // (whole points) hides it and the server's answer lies within that point. A round trip: for the
    // events that carry no unrounded position (entering, the wheel, drags of files, a screen point).
    std::optional<QPoint> serverDevicePixel(QPointF windowPosition, double scale) const;
    // Where the widget's top-left corner lies in its window, in points.
    QPointF windowOffset() const;
    void observeWindow();
    // Activation and closing of the window this widget lies in.
    void windowEvent(const QEvent& event);

    std::shared_ptr<GlobalPointer> globalPointer_;
    std::unique_ptr<X11PointerQuery> windowPointer_;
    std::shared_ptr<InputCaptureEventHandler> handler_;
    QPointer<QWidget> observedWindow_;
    // An activation this widget asked for and the window has not yet answered.
    bool activationPending_ = false;
};

}  // namespace kavro::platform
