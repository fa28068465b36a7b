// The connect button bar at the bottom of the main window: one big button
// that shows what the link is doing, coloured by that state, in the chosen
// language; a press (released anywhere) calls the press handler once. The
// widget covers only the bar; its parent hands it the container's size.
// UI thread only.
#pragma once

#include <QWidget>
#include <functional>

#include "ui/MainButtonState.h"

namespace kavro {

class BottomConnectView : public QWidget {
  public:
    explicit BottomConnectView(QWidget* parent, std::function<void()> pressHandler);

    // Places the bar in a container of this size (the parent's coordinates).
    void setContainerSize(QSize size);
    void setPresentation(MainButtonPresentation presentation);
    const MainButtonPresentation& presentation() const { return presentation_; }
    bool isHovering() const { return hovering_; }
    bool isPressed() const { return pressed_; }
    // The button body's centre in this widget's coordinates (tests click there).
    QPoint buttonCenter() const;

  protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;

  private:
    double scale() const;
    // The layout in this widget's coordinates.
    ConnectBarLayout localLayout() const;
    bool isOnButton(QPointF point) const;
    void setHovering(bool hovering);

    std::function<void()> pressHandler_;
    QSize containerSize_;
    MainButtonPresentation presentation_;
    bool hovering_ = false;
    bool pressed_ = false;
    bool gestureActive_ = false;
};

}  // namespace kavro
