// The status-bar item on a Linux desktop: a QSystemTrayIcon (Qt shows it as a
// StatusNotifierItem where a watcher runs, else in an XEmbed tray) whose left
// and right presses reach the controller, and the menu value rendered into a
// QMenu that exists only while it is shown. Where the desktop has no status
// area it says so in one line and puts the same menu into the main window's
// menu bar, so that no setting becomes unreachable; the entry goes away while
// a status area is there. UI thread only.
#pragma once

#include <QMenu>
#include <QMenuBar>
#include <QObject>
#include <QPointer>
#include <QSystemTrayIcon>
#include <functional>
#include <memory>
#include <optional>

#include "base/Observable.h"
#include "platform/PlatformServices.h"
#include "ui/AppDelegate.h"
#include "ui/TrayStatusItemController.h"

class QTimer;

namespace kavro {

class SerialQueue;

// Fills the menu with the entries (clearing it first); each entry's QAction
// calls the controller's handler of its action with the entry's object.
void renderTrayMenu(const std::vector<TrayMenuEntry>& entries, QMenu& menu,
                    const TrayStatusItemController& controller);
// The "KavroTrayIcon" artwork: a screen on its stand.
QIcon kavroTrayIcon();

class QtTrayStatusItem final : public QObject, public TrayStatusItem, public StatusItemHost {
  public:
    QtTrayStatusItem(std::shared_ptr<AppModel> model, std::shared_ptr<AppEnvironment> environment,
                     std::shared_ptr<WindowCoordinator> coordinator,
                     const platform::PlatformServices& platform);
    ~QtTrayStatusItem() override;

    // The main window's menu bar, which carries the menu while no status area exists.
    void attachMenuBar(QMenuBar* menuBar);

    bool hasButton() const override;
    void popUpMenu(const TrayMenu& menu) override;

    TrayStatusItemController& controller() { return *controller_; }
    QSystemTrayIcon* icon() const { return icon_; }
    // The popped-up menu while it is shown.
    QMenu* shownMenu() const { return shownMenu_; }
    // The menu bar's copy of the menu, while there is one.
    QMenu* menuBarMenu() const { return menuBarMenu_; }

  private:
    void handleActivation(QSystemTrayIcon::ActivationReason reason);
    void updateStatusAreaPresence();
    void retitleMenuBarMenu();

    std::shared_ptr<AppModel> model_;
    std::shared_ptr<SerialQueue> workspaceQueue_;
    QSystemTrayIcon* icon_ = nullptr;
    std::unique_ptr<TrayStatusItemController> controller_;
    QPointer<QMenu> shownMenu_;
    QPointer<QMenuBar> menuBar_;
    QPointer<QMenu> menuBarMenu_;
    QTimer* presenceTimer_ = nullptr;
    std::optional<bool> statusAreaPresent_;
    Subscription languageSubscription_;
};

}  // namespace kavro
