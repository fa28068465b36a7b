// The main window as a Qt top-level window and the coordinator's two adapters
// on it: the window (shown, hidden, titled and placed through Qt, which asks
// the X window manager) and the application's presence (the task bar entry
// and activation). A close, a full-screen change and a move to another screen
// are handed to the coordinator. UI thread only.
#pragma once

#include <QMainWindow>
#include <QPointer>
#include <functional>
#include <memory>

#include "ui/WindowCoordinator.h"

namespace kavro {

class KavroMainWindow : public QMainWindow {
  public:
    struct Delegate {
        std::function<bool()> shouldClose;
        std::function<void(bool fullScreen)> fullScreenChanged;
        std::function<void()> screenChanged;
        std::function<void()> backingPropertiesChanged;
    };

    KavroMainWindow();
    void setDelegate(Delegate delegate) { delegate_ = std::move(delegate); }

  protected:
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;
    bool event(QEvent* event) override;

  private:
    Delegate delegate_;
    bool wasFullScreen_ = false;
    double lastPixelRatio_ = 0;
};

class QtCoordinatedWindow final : public CoordinatedWindow {
  public:
    explicit QtCoordinatedWindow(QMainWindow* window) : window_(window) {}

    void configureAppearance(Size minimumSize) override;
    std::string title() const override;
    void setTitle(const std::string& title) override;
    std::optional<ScreenDescription> screen() const override;
    void setFrame(const Rect& frame) override;
    bool isVisible() const override;
    bool isMiniaturized() const override;
    bool isKey() const override;
    void deminiaturize() override;
    void orderOut() override;
    void orderFrontAndMakeKey() override;
    void toggleFullScreen() override;

    QMainWindow* window() const { return window_; }

  private:
    QPointer<QMainWindow> window_;
};

// The task bar has no separate application entry on X11: a regular
// application is one whose main window is mapped (and so listed); an
// accessory one has only its tray item. The policy is kept for the lines
// that log it.
class QtApplicationPresence final : public ApplicationPresence {
  public:
    ActivationPolicy activationPolicy() const override { return policy_; }
    void setActivationPolicy(ActivationPolicy policy) override { policy_ = policy; }
    void unhide() override {}
    void activateIgnoringOtherApps() override;
    bool isActive() const override;
    int windowCount() const override;
    std::shared_ptr<CoordinatedWindow> findMainWindow() override;

    // The adapter handed out for this window (one per window, so identities compare).
    std::shared_ptr<CoordinatedWindow> adapterFor(QMainWindow* window);

  private:
    ActivationPolicy policy_ = ActivationPolicy::regular;
    std::shared_ptr<QtCoordinatedWindow> adapter_;
};

// The screen of a Qt screen in points, with the pixel size of its current mode.
ScreenDescription describeScreen(const class QScreen& screen);

}  // namespace kavro
