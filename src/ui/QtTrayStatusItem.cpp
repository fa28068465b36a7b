#include "ui/QtTrayStatusItem.h"

#include <QAction>
#include <QCursor>
#include <QMenu>
#include <QMenuBar>
#include <QPainter>
#include <QPainterPath>
#include <QTimer>

#include "base/ThreadPoolExecutor.h"
#include "runtime/Logger.h"
#include "runtime/RuntimeStore.h"
#include "session/AppEnvironment.h"
#include "ui/AppModel.h"

namespace kavro {

namespace {

// A status area can appear or go away while the application runs (a panel restarts).
constexpr int statusAreaCheckIntervalMs = 5000;

QString text(const std::string& value) {
    return QString::fromStdString(value);
}

QString menuBarTitle(bool chinese) {
    return chinese ? QString::fromUtf8("设置") : QStringLiteral("Settings");
}

}  // namespace

QIcon kavroTrayIcon() {
    QIcon icon;
    for (const int size : {16, 22, 24, 32, 48, 64}) {
        QPixmap pixmap(size, size);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        const double unit = size / 16.0;
        const QRectF screen(1 * unit, 2 * unit, 14 * unit, 9.5 * unit);
        QPainterPath frame;
        frame.addRoundedRect(screen, 1.5 * unit, 1.5 * unit);
        painter.fillPath(frame, QColor(238, 244, 252));
        painter.fillRect(screen.adjusted(1.2 * unit, 1.2 * unit, -1.2 * unit, -1.2 * unit),
                         QColor(24, 35, 48));
        // Two arrows across the picture: one screen driving the other.
        QPen pen(QColor(104, 238, 165), std::max(1.0, 1.1 * unit));
        pen.setCapStyle(Qt::RoundCap);
        painter.setPen(pen);
        const double middle = screen.center().y();
        painter.drawLine(QPointF(4.5 * unit, middle - 1.2 * unit), QPointF(11.5 * unit, middle - 1.2 * unit));
        painter.drawLine(QPointF(4.5 * unit, middle + 1.2 * unit), QPointF(11.5 * unit, middle + 1.2 * unit));
        painter.fillRect(QRectF(7 * unit, 11.5 * unit, 2 * unit, 1.8 * unit), QColor(238, 244, 252));
        painter.fillRect(QRectF(4.5 * unit, 13.3 * unit, 7 * unit, 1.2 * unit), QColor(238, 244, 252));
        painter.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

namespace {

// The name a rendered entry's action carries: its selector and object (none without an action).
QString entryName(const TrayMenuEntry& entry) {
    return entry.action ? text(rawString(*entry.action) + entry.representedObject) : QString();
}

void applyItem(QAction& action, const TrayMenuEntry& entry) {
    action.setText(text(entry.title));
    action.setEnabled(entry.enabled);
    action.setToolTip(text(entry.toolTip));
    action.setCheckable(entry.checked.has_value());
    if (entry.checked) action.setChecked(*entry.checked);
}

void applySubmenu(QMenu& submenu, const TrayMenuEntry& entry) {
    submenu.setTitle(text(entry.title));
    submenu.setObjectName(text(entry.title));
    submenu.menuAction()->setEnabled(entry.enabled);
    submenu.menuAction()->setToolTip(text(entry.toolTip));
}

// False at the first entry whose kind, action or submenu differs from the menu's.
bool updateInPlace(const std::vector<TrayMenuEntry>& entries, QMenu& menu) {
    const QList<QAction*> actions = menu.actions();
    if (actions.size() != static_cast<qsizetype>(entries.size())) return false;
    for (size_t i = 0; i < entries.size(); ++i) {
        const TrayMenuEntry& entry = entries[i];
        QAction& action = *actions[static_cast<qsizetype>(i)];
        switch (entry.kind) {
            case TrayMenuEntry::Kind::separator:
                if (!action.isSeparator()) return false;
                break;
            case TrayMenuEntry::Kind::submenu: {
                QMenu* submenu = action.menu();
                if (!submenu) return false;
                applySubmenu(*submenu, entry);
                if (!updateInPlace(entry.items, *submenu)) return false;
                break;
            }
            case TrayMenuEntry::Kind::item:
                if (action.isSeparator() || action.menu() || action.objectName() != entryName(entry))
                    return false;
                applyItem(action, entry);
                break;
        }
    }
    return true;
}

}  // namespace

void renderTrayMenu(const std::vector<TrayMenuEntry>& entries, QMenu& menu,
                    const TrayStatusItemController& controller, const std::function<void()>& chosen) {
    // Submenus are children of the menu, which clear() leaves alone.
    for (QMenu* child : menu.findChildren<QMenu*>(QString(), Qt::FindDirectChildrenOnly)) delete child;
    menu.clear();
    menu.setToolTipsVisible(true);
    for (const TrayMenuEntry& entry : entries) {
        switch (entry.kind) {
            case TrayMenuEntry::Kind::separator:
                menu.addSeparator();
                break;
            case TrayMenuEntry::Kind::submenu: {
                QMenu* submenu = menu.addMenu(text(entry.title));
                applySubmenu(*submenu, entry);
                renderTrayMenu(entry.items, *submenu, controller, chosen);
                break;
            }
            case TrayMenuEntry::Kind::item: {
                QAction* action = menu.addAction(text(entry.title));
                applyItem(*action, entry);
                if (!entry.action) break;
                action->setObjectName(entryName(entry));
                QObject::connect(
                    action, &QAction::triggered, &menu,
                    [run = controller.handler(*entry.action), object = entry.representedObject, chosen] {
                        run(object);
                        if (chosen) chosen();
                    });
                break;
            }
        }
    }
}

void updateTrayMenu(const std::vector<TrayMenuEntry>& entries, QMenu& menu,
                    const TrayStatusItemController& controller, const std::function<void()>& chosen) {
    if (!updateInPlace(entries, menu)) renderTrayMenu(entries, menu, controller, chosen);
}

QtTrayStatusItem::QtTrayStatusItem(std::shared_ptr<AppModel> model,
                                   std::shared_ptr<AppEnvironment> environment,
                                   std::shared_ptr<WindowCoordinator> coordinator,
                                   const platform::PlatformServices& platform)
    : model_(std::move(model)), workspaceQueue_(std::make_shared<SerialQueue>("com.kavro.workspace")) {
    QIcon image = kavroTrayIcon();
    if (image.isNull()) image = QIcon::fromTheme("video-display");
    icon_ = new QSystemTrayIcon(image, this);
    icon_->setToolTip("Kavro");
    connect(icon_, &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) { handleActivation(reason); });

    TrayStatusItemServices services;
    services.coordinator = std::move(coordinator);
    services.workspace = platform.workspace;
    services.workspaceQueue = workspaceQueue_;
    services.desktopPointerReachable = platform.desktopPointerReachable;
    services.writePasteboardString = [pasteboard = platform.pasteboard](const std::string& text) {
        if (!pasteboard) return false;
        pasteboard->clearContents();
        pasteboard->writeText(text);
        return pasteboard->text() == text;
    };
    watchMenuState(environment);
    auto store = environment->runtimeStore();
    controller_ = std::make_unique<TrayStatusItemController>(model_, std::move(environment), std::move(store),
                                                             *this, std::move(services));

    contextMenu_ = std::make_unique<QMenu>();
    contextMenu_->setObjectName("KavroTrayMenu");
    contextMenu_->setTitle("Kavro");
    // A chosen entry's check mark was flipped by Qt itself; the state decides it again.
    menuChosen_ = [this] {
        shownState_.reset();
        refreshMenuSoon();
    };
    refreshMenu();
    connect(contextMenu_.get(), &QMenu::aboutToShow, this, [this] { handleMenuAboutToShow(); });
    // Before the icon shows: a StatusNotifierItem host reads the item's menu when the item registers.
    icon_->setContextMenu(contextMenu_.get());
    icon_->show();

    updateStatusAreaPresence();
    presenceTimer_ = new QTimer(this);
    presenceTimer_->setInterval(statusAreaCheckIntervalMs);
    connect(presenceTimer_, &QTimer::timeout, this, [this] { updateStatusAreaPresence(); });
    presenceTimer_->start();
    languageSubscription_ = model_->useChinese.subscribe([this](const bool&) { retitleMenuBarMenu(); });
}

QtTrayStatusItem::~QtTrayStatusItem() {
    languageSubscription_.cancel();
    stateSubscriptions_.clear();
    // The icon goes first: its exported item still refers to the menu.
    delete icon_;
    icon_ = nullptr;
    workspaceQueue_->stop();
}

void QtTrayStatusItem::watchMenuState(const std::shared_ptr<AppEnvironment>& environment) {
    for (Observable<bool>* flag :
         {&model_->useChinese, &model_->autoConnectEnabled, &model_->overwriteSameName,
          &model_->launchAtLogin, &model_->coldBootRemoteEnabled, &model_->remoteAudioEnabled,
          &model_->diskAtRemote, &model_->otherDeviceAtRemote}) {
        stateSubscriptions_.push_back(flag->subscribe([this](const bool&) { refreshMenuSoon(); }));
    }
    stateSubscriptions_.push_back(
        environment->videoQualityMode.subscribe([this](const VideoQualityMode&) { refreshMenuSoon(); }));
    stateSubscriptions_.push_back(environment->runtimeStore()->snapshotChanged().subscribe(
        [this](const RuntimeSnapshot&) { refreshMenuSoon(); }));
}

bool QtTrayStatusItem::hasButton() const {
    // The icon is always shown; whether it can be clicked is the desktop's.
    return QSystemTrayIcon::isSystemTrayAvailable();
}

QMenu* QtTrayStatusItem::shownMenu() const {
    return contextMenu_ && contextMenu_->isVisible() ? contextMenu_.get() : nullptr;
}

void QtTrayStatusItem::handleActivation(QSystemTrayIcon::ActivationReason reason) {
    switch (reason) {
        case QSystemTrayIcon::Trigger:
        case QSystemTrayIcon::DoubleClick:  // the second press of a double click
            controller_->statusItemClicked(StatusClickEvent::leftMouseDown);
            break;
        case QSystemTrayIcon::Context:
            // An XEmbed tray shows the icon's menu itself, built as it was about to show.
            if (contextMenu_->isVisible()) break;
            controller_->statusItemClicked(StatusClickEvent::rightMouseDown);
            break;
        case QSystemTrayIcon::Unknown:
            controller_->statusItemClicked(std::nullopt);
            break;
        case QSystemTrayIcon::MiddleClick:
            break;
    }
}

void QtTrayStatusItem::handleMenuAboutToShow() {
    // Our own popup follows a click that has just built the menu.
    if (poppingUp_) return;
    // The tray shows the menu (an XEmbed tray through Qt, a StatusNotifierItem host over
    // DBusMenu): this is the right click, and the menu is built for it now.
    menuOpening_ = true;
    controller_->statusItemClicked(StatusClickEvent::rightMouseDown);
    menuOpening_ = false;
}

void QtTrayStatusItem::popUpMenu(const TrayMenu& menu) {
    shownState_ = controller_->menuState();
    contextMenu_->setTitle(text(menu.title));
    updateTrayMenu(menu.items, *contextMenu_, *controller_, menuChosen_);
    if (menuOpening_ || contextMenu_->isVisible()) return;
    poppingUp_ = true;
    contextMenu_->popup(QCursor::pos());
    poppingUp_ = false;
}

void QtTrayStatusItem::refreshMenu() {
    const TrayMenuState state = controller_->menuState();
    if (shownState_ == state) return;
    shownState_ = state;
    updateTrayMenu(buildTrayMenu(state).items, *contextMenu_, *controller_, menuChosen_);
}

void QtTrayStatusItem::refreshMenuSoon() {
    if (refreshScheduled_) return;
    refreshScheduled_ = true;
    QTimer::singleShot(0, this, [this] {
        refreshScheduled_ = false;
        refreshMenu();
    });
}

void QtTrayStatusItem::attachMenuBar(QMenuBar* menuBar) {
    if (!menuBar || menuBar_ == menuBar) return;
    menuBar_ = menuBar;
    QMenu* menu = menuBar->addMenu(menuBarTitle(model_->useChinese.get()));
    menu->setObjectName("KavroTrayMenuBarMenu");
    menuBarMenu_ = menu;
    connect(menu, &QMenu::aboutToShow, this, [this] {
        if (!menuBarMenu_) return;
        renderTrayMenu(controller_->buildMenu().items, *menuBarMenu_, *controller_);
    });
    menu->menuAction()->setVisible(!statusAreaPresent_.value_or(false));
}

void QtTrayStatusItem::retitleMenuBarMenu() {
    if (menuBarMenu_) menuBarMenu_->setTitle(menuBarTitle(model_->useChinese.get()));
}

void QtTrayStatusItem::updateStatusAreaPresence() {
    const bool present = QSystemTrayIcon::isSystemTrayAvailable();
    if (statusAreaPresent_ == present) return;
    const bool first = !statusAreaPresent_.has_value();
    statusAreaPresent_ = present;
    if (!present) {
        logMessage("WARN", "TRAY",
                   "no status area on this desktop (no StatusNotifierWatcher, no XEmbed tray) "
                   "action=menu-in-main-window");
    } else if (!first) {
        logInfo("TRAY", "status area available action=menu-in-status-area");
    }
    if (menuBarMenu_) menuBarMenu_->menuAction()->setVisible(!present);
}

}  // namespace kavro
