// The render-mode menu of the main window: a dark rounded label "渲染：" with
// the current mode's short label and a chevron; a click opens the six
// sections of the 37 modes, the current one checked, each with its
// description as hover help. Choosing a mode calls the select handler.
// UI thread only.
#pragma once

#include <QWidget>
#include <functional>

#include "model/VideoRenderMode.h"

class QMenu;

namespace kavro {

class RenderModeMenuButton : public QWidget {
  public:
    RenderModeMenuButton(QWidget* parent, std::function<void(VideoRenderMode)> select);

    void setCurrentMode(VideoRenderMode mode);
    VideoRenderMode currentMode() const { return mode_; }
    QMenu* menu() const { return menu_; }
    QString labelText() const;
    QSize sizeHint() const override;

  protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

  private:
    QFont labelFont() const;

    std::function<void(VideoRenderMode)> select_;
    VideoRenderMode mode_ = VideoRenderMode::stretchFill;
    QMenu* menu_ = nullptr;
};

}  // namespace kavro
