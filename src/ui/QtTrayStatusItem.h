// The status-bar item on a Linux desktop: a QSystemTrayIcon (Qt shows it as a
// StatusNotifierItem where a watcher runs, else in an XEmbed tray) whose left
// and right presses reach the controller. Its menu is one QMenu given to the
// icon as its context menu, so that a StatusNotifierItem host reads it over
// DBusMenu; the menu value is rendered into it before it shows (and whenever
// what it shows changes, since a host keeps its own copy), keeping its
// actions so that the ids a host knows stay valid. Where the desktop has no
// status area it says so in one line and puts the same menu into the main
// window's menu bar, so that no setting becomes unreachable; the entry goes
// away while a status area is there. UI thread only.
#pragma once

#include <QMenu>
#include <QMenuBar>
#include <QObject>
#include <QPointer>
#include <QSystemTrayIcon>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/Observable.h"
#include "platform/PlatformServices.h"
#include "ui/AppDelegate.h"
#include "ui/TrayStatusItemController.h"

class QTimer;

namespace kavro {

class SerialQueue;

// Fills the menu with the entries (clearing it first); each entry's QAction
// calls the controller's handler of its action with the entry's object, then
// `chosen` when given.
void renderTrayMenu(const std::vector<TrayMenuEntry>& entries, QMenu& menu,
                    const TrayStatusItemController& controller, const std::function<void()>& chosen = {});
// Brings a rendered menu to the entries: titles, checks, enabled states and
// tool tips change on the same actions when the entries have the menu's shape
// (the same kinds, actions and submenus in the same places), otherwise it is
// rendered anew.
void updateTrayMenu(const std::vector<TrayMenuEntry>& entries, QMenu& menu,
                    const TrayStatusItemController& controller, const std::function<void()>& chosen = {});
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
    // The icon's menu, shown or not.
    QMenu* contextMenu() const { return contextMenu_.get(); }
    // The icon's menu while this process shows it (a StatusNotifierItem host shows its own copy).
    QMenu* shownMenu() const;
    // The menu bar's copy of the menu, while there is one.
    QMenu* menuBarMenu() const { return menuBarMenu_; }

  private:
    void handleActivation(QSystemTrayIcon::ActivationReason reason);
    void handleMenuAboutToShow();
    // Brings the menu to the settings and state of this moment (no start-up refresh), unless it shows them.
    void refreshMenu();
    void refreshMenuSoon();
    void watchMenuState(const std::shared_ptr<AppEnvironment>& environment);
    void updateStatusAreaPresence();
    void retitleMenuBarMenu();

    std::shared_ptr<AppModel> model_;
    std::shared_ptr<SerialQueue> workspaceQueue_;
    QSystemTrayIcon* icon_ = nullptr;
    std::unique_ptr<TrayStatusItemController> controller_;
    std::unique_ptr<QMenu> contextMenu_;
    std::function<void()> menuChosen_;
    std::optional<TrayMenuState> shownState_;
    bool refreshScheduled_ = false;
    // Set while the menu is about to show, so that the click's own popup is not repeated.
    bool menuOpening_ = false;
    bool poppingUp_ = false;
    std::vector<Subscription> stateSubscriptions_;
    QPointer<QMenuBar> menuBar_;
    QPointer<QMenu> menuBarMenu_;
    QTimer* presenceTimer_ = nullptr;
    std::optional<bool> statusAreaPresent_;
    Subscription languageSubscription_;
};

}  // namespace kavro
