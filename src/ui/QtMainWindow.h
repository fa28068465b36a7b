// The main window as a Qt top-level window. A close, a full-screen change, a
// move to another screen and a change of pixel density are handed to the
// delegate (the window coordinator, through KavroApp). UI thread only.
#pragma once

#include <QMainWindow>
#include <functional>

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

}  // namespace kavro
