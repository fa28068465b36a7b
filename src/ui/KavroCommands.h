// The menu-bar commands of the desktop application (Chinese only): the
// "Kavro" menu with "关于 Kavro" (which shows the main window), show the main
// window, connect, disconnect, full screen (Ctrl+Alt+F11), the state view
// (Ctrl+Alt+0) and a diagnostics snapshot. Connect, disconnect and the
// snapshot go through the composition root's DesktopCommands; connect and
// disconnect are enabled as the runtime store says. UI thread only.
#pragma once

#include <QObject>
#include <memory>

#include "base/Observable.h"
#include "model/RuntimeSnapshot.h"

class QAction;
class QMenuBar;

namespace kavro {

class AppEnvironment;
class AppModel;
class WindowCoordinator;

// A peer is selected and no session is under way.
bool connectCommandEnabled(const RuntimeSnapshot& snapshot);
// A session is under way and not already ending.
bool disconnectCommandEnabled(const RuntimeSnapshot& snapshot);

class KavroCommands : public QObject {
  public:
    KavroCommands(QMenuBar* menuBar, std::shared_ptr<AppModel> model,
                  std::shared_ptr<AppEnvironment> environment,
                  std::shared_ptr<WindowCoordinator> coordinator);

    QAction* aboutAction() const { return about_; }
    QAction* fullScreenAction() const { return fullScreen_; }

    void showMainWindow();
    void updateEnabledStates();

  private:
    std::shared_ptr<AppModel> model_;
    std::shared_ptr<AppEnvironment> environment_;
    std::shared_ptr<WindowCoordinator> coordinator_;
    QAction* about_ = nullptr;
    QAction* showMainWindow_ = nullptr;
    QAction* connect_ = nullptr;
    QAction* disconnect_ = nullptr;
    QAction* fullScreen_ = nullptr;
    QAction* stateView_ = nullptr;
    QAction* diagnostics_ = nullptr;
    Subscription storeSubscription_;
};

}  // namespace kavro
