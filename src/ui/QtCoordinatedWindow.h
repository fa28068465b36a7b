// The window coordinator's view of a Qt main window: shown, hidden, titled
// and placed through Qt, which asks the window manager. A launcher's start-up
// id brings an X11 window forward through X11WindowActivation, its activation
// token a Wayland window through Qt's xdg-activation. Holds the window weakly
// (a QPointer); every call does nothing once it is gone. UI thread only.
#pragma once

#include <QMainWindow>
#include <QPointer>

#include "ui/WindowCoordinator.h"

class QScreen;

namespace kavro {

class QtCoordinatedWindow final : public CoordinatedWindow {
  public:
    explicit QtCoordinatedWindow(QMainWindow* window) : window_(window) {}

    void configureAppearance(Size minimumSize) override;
    std::string title() const override;
    void setTitle(const std::string& title) override;
    std::optional<ScreenDescription> screen() const override;
    void setFrame(const Rect& frame) override;
    bool isVisible() const override;
    bool isMinimized() const override;
    bool isActive() const override;
    void unminimize() override;
    void hide() override;
    void showRaisedAndActive(const platform::ActivationData& activation) override;
    void toggleFullScreen() override;

    QMainWindow* window() const { return window_; }

  private:
    QPointer<QMainWindow> window_;
};

// The screen of a Qt screen in points, with the pixel size of its current mode.
ScreenDescription describeScreen(const QScreen& screen);

}  // namespace kavro
