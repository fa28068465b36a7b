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

void renderTrayMenu(const std::vector<TrayMenuEntry>& entries, QMenu& menu,
                    const TrayStatusItemController& controller) {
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
                submenu->setObjectName(text(entry.title));
                submenu->menuAction()->setEnabled(entry.enabled);
                submenu->menuAction()->setToolTip(text(entry.toolTip));
                renderTrayMenu(entry.items, *submenu, controller);
                break;
            }
            case TrayMenuEntry::Kind::item: {
                QAction* action = menu.addAction(text(entry.title));
                action->setEnabled(entry.enabled);
                action->setToolTip(text(entry.toolTip));
                if (entry.checked) {
                    action->setCheckable(true);
                    action->setChecked(*entry.checked);
                }
                if (!entry.action) break;
                action->setObjectName(text(rawString(*entry.action) + entry.representedObject));
                QObject::connect(action, &QAction::triggered, &menu,
                                 [run = controller.handler(*entry.action), object = entry.representedObject] {
                                     run(object);
                                 });
                break;
            }
        }
    }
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
    icon_->show();

    TrayStatusItemServices services;
    services.coordinator = std::move(coordinator);
    services.workspace = platform.workspace;
    services.workspaceQueue = workspaceQueue_;
    services.writePasteboardString = [pasteboard = platform.pasteboard](const std::string& text) {
        if (!pasteboard) return false;
        pasteboard->clearContents();
        pasteboard->writeText(text);
        return pasteboard->text() == text;
    };
    auto store = environment->runtimeStore();
    controller_ = std::make_unique<TrayStatusItemController>(model_, std::move(environment), std::move(store),
                                                             *this, std::move(services));

    updateStatusAreaPresence();
    presenceTimer_ = new QTimer(this);
    presenceTimer_->setInterval(statusAreaCheckIntervalMs);
    connect(presenceTimer_, &QTimer::timeout, this, [this] { updateStatusAreaPresence(); });
    presenceTimer_->start();
    languageSubscription_ = model_->useChinese.subscribe([this](const bool&) { retitleMenuBarMenu(); });
}

QtTrayStatusItem::~QtTrayStatusItem() {
    languageSubscription_.cancel();
    delete shownMenu_.data();
    workspaceQueue_->stop();
}

bool QtTrayStatusItem::hasButton() const {
    return icon_->isVisible() && QSystemTrayIcon::isSystemTrayAvailable();
}

void QtTrayStatusItem::handleActivation(QSystemTrayIcon::ActivationReason reason) {
    switch (reason) {
        case QSystemTrayIcon::Trigger:
        case QSystemTrayIcon::DoubleClick:  // the second press of a double click
            controller_->statusItemClicked(StatusClickEvent::leftMouseDown);
            break;
        case QSystemTrayIcon::Context:
            controller_->statusItemClicked(StatusClickEvent::rightMouseDown);
            break;
        case QSystemTrayIcon::Unknown:
            controller_->statusItemClicked(std::nullopt);
            break;
        case QSystemTrayIcon::MiddleClick:
            break;
    }
}

void QtTrayStatusItem::popUpMenu(const TrayMenu& menu) {
    if (shownMenu_) shownMenu_->close();
    auto* shown = new QMenu();
    shown->setObjectName("KavroTrayMenu");
    shown->setTitle(text(menu.title));
    renderTrayMenu(menu.items, *shown, *controller_);
    // Built, shown and dropped: nothing of it outlives the popup.
    connect(shown, &QMenu::aboutToHide, shown, &QObject::deleteLater);
    shownMenu_ = shown;
    shown->popup(QCursor::pos());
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
