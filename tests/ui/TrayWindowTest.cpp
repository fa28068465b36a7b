// The tray, the state panel and the permission card as a person meets them on
// Xvfb: an XEmbed tray host (trayer) started by the test shows the icon, a
// right click (XTest) opens the menu, the language entry switches every
// bilingual text and the stored setting, a left click brings a hidden window
// back; without a tray host the same menu is in the window's menu bar. The
// state panel is read back from the screen and lets a click through; the
// permission card comes and goes with the report, in both languages.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QAction>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QSystemTrayIcon>

#include "session/AppEnvironmentInspector.h"
#include "support/TestChildProcess.h"
#include "ui/BottomConnectView.h"
#include "ui/DesktopAppFixture.h"
#include "ui/KavroCommands.h"
#include "ui/MainWindowView.h"
#include "ui/PermissionRequestPanel.h"
#include "ui/QtMainWindow.h"
#include "ui/QtTrayStatusItem.h"
#include "ui/RenderModeMenuButton.h"
#include "ui/StatePanelView.h"
#include "ui/TrayMenuTitles.h"

namespace kavro::test {
namespace {

using testing::ElementsAre;
using testing::ElementsAreArray;

QRect onScreen(QWidget* widget, QRect local) {
    return local.translated(widget->mapToGlobal(QPoint(0, 0)));
}

std::optional<ScreenRegion> grab(const QRect& area) {
    return grabScreenRegion(area.x(), area.y(), area.width(), area.height());
}

void save(const ScreenRegion& shot, const std::string& name) {
    saveArtifact(QImage(shot.rgb.data(), shot.width, shot.height, shot.width * 3, QImage::Format_RGB888),
                 name);
}

// Whether some pixel of the region is within `tolerance` of the colour.
bool containsColour(const ScreenRegion& shot, const RGBComponents& colour, int tolerance) {
    for (int y = 0; y < shot.height; ++y) {
        for (int x = 0; x < shot.width; ++x) {
            if (distance(shot.pixel(x, y), colour) <= tolerance) return true;
        }
    }
    return false;
}

std::vector<std::string> titles(const QMenu& menu) {
    std::vector<std::string> out;
    for (QAction* action : menu.actions()) {
        if (!action->isSeparator()) out.push_back(action->text().toStdString());
    }
    return out;
}

QAction* actionTitled(const QMenu& menu, const std::string& title) {
    for (QAction* action : menu.actions()) {
        if (action->text().toStdString() == title) return action;
    }
    return nullptr;
}

// Found by name: the views have no meta-object of their own to cast by.
template <typename View>
View* findViewIn(QWidget* root, const char* name) {
    return dynamic_cast<View*>(root->findChild<QWidget*>(name));
}

bool rightClickAt(QPoint point) {
    return xdotool({"mousemove", std::to_string(point.x()), std::to_string(point.y()), "click", "3"})
        .has_value();
}

class TrayWindowTest : public DesktopAppTest {
  protected:
    void SetUp() override {
        KAVRO_REQUIRE_QT();
        ASSERT_FALSE(QSystemTrayIcon::isSystemTrayAvailable()) << "a tray host was left running";
        trayHost = startChildUntil(
            {"trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "96",
             "--heighttype", "pixel", "--height", "32", "--tint", "0x404040", "--transparent", "true",
             "--alpha", "0"},
            "trayer", [] { return QSystemTrayIcon::isSystemTrayAvailable(); }, 20);
        ASSERT_GT(trayHost.pid, 0) << trayHost.failure;
        DesktopAppTest::SetUp();
    }
    void TearDown() override {
        DesktopAppTest::TearDown();
        endChild(trayHost.pid);
        processEventsUntil([] { return !QSystemTrayIcon::isSystemTrayAvailable(); }, 5);
    }

    // The icon's centre on the screen, once the tray host has embedded it.
    std::optional<QPoint> iconCentre() {
        QtTrayStatusItem* tray = app->tray();
        if (!tray) return std::nullopt;
        if (!processEventsUntil([tray] { return tray->icon()->geometry().width() > 0; }, 10))
            return std::nullopt;
        settle();
        return tray->icon()->geometry().center();
    }
    QMenu* openMenuByRightClick(QPoint icon) {
        QtTrayStatusItem* tray = app->tray();
        if (!rightClickAt(icon)) return nullptr;
        if (!processEventsUntil([tray] { return tray->shownMenu() && tray->shownMenu()->isVisible(); }, 10))
            return nullptr;
        settle();
        return tray->shownMenu();
    }

    ReadyChild trayHost;
};

TEST_F(TrayWindowTest, RightClickMenuSwitchesTheLanguageAndLeftClickShowsTheWindow) {
    const auto icon = iconCentre();
    ASSERT_TRUE(icon);
    EXPECT_THAT(log.messages("TRAY", "INFO"),
                testing::Contains("status item installed left=show-window right=menu button=1 length=-2.0"));
    EXPECT_FALSE(log.contains("no status area on this desktop"));
    EXPECT_FALSE(app->tray()->menuBarMenu()->menuAction()->isVisible());
    const QRect iconArea = app->tray()->icon()->geometry();
    const auto iconShot = grab(iconArea);
    ASSERT_TRUE(iconShot);
    save(*iconShot, "tray-icon");
    // The artwork's light frame is on the screen where the host put the icon.
    EXPECT_TRUE(containsColour(*iconShot, UIPalette::panelTitle, 8));

    // A missing permission puts the card up, in Chinese like everything else at first.
    permissions->report.accessibility = PermissionReport::Status::required;
    app->environment()->commands().refreshPermissionReport("test");
    settle();
    auto* panel = findViewIn<PermissionRequestPanel>(app->view(), "KavroPermissionPanel");
    ASSERT_NE(panel, nullptr);
    ASSERT_TRUE(panel->isVisible());
    EXPECT_EQ(panel->shownTexts().front(), "需要完成权限设置");
    BottomConnectView* bar = app->view()->connectBar();
    setState(DeviceState::ready, SessionState::peerFound, DiscoveryState::peerFound, true);
    const auto barBefore = grab(onScreen(bar, bar->rect()));
    const auto cardBefore = grab(onScreen(panel, panel->cardRect()));
    ASSERT_TRUE(barBefore && cardBefore);

    QMenu* menu = openMenuByRightClick(*icon);
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(titles(*menu), chineseTopLevel);
    const auto menuShot = grab(onScreen(menu, menu->rect()));
    ASSERT_TRUE(menuShot);
    save(*menuShot, "tray-menu-zh");
    EXPECT_TRUE(log.contains("right click -> open menu"));

    // Hover "语言设置", then click "English" in its submenu.
    QAction* language = actionTitled(*menu, "语言设置");
    ASSERT_NE(language, nullptr);
    const QPoint languageAt = onScreen(menu, menu->actionGeometry(language)).center();
    ASSERT_TRUE(movePointerTo(languageAt.x(), languageAt.y()));
    QMenu* languages = language->menu();
    ASSERT_TRUE(processEventsUntil([languages] { return languages->isVisible(); }, 10));
    settle();
    EXPECT_EQ(titles(*languages), (std::vector<std::string>{"中文", "English"}));
    QAction* english = actionTitled(*languages, "English");
    const QPoint englishAt = onScreen(languages, languages->actionGeometry(english)).center();
    ASSERT_TRUE(clickAt(englishAt.x(), englishAt.y()));
    ASSERT_TRUE(processEventsUntil([this] { return !app->model()->useChinese.get(); }, 10));
    settle();

    // Stored, and every bilingual text follows: the connect bar and the card, read back from the screen too.
    EXPECT_EQ(platform::UserDefaults(home.path() + "/defaults.json").value(useChineseDefaultsKey),
              Json(false));
    EXPECT_THAT(log.messages("UI][LANG"), ElementsAre("language changed to en-US"));
    EXPECT_EQ(bar->presentation(), (MainButtonPresentation{MainButtonState::connect, false}));
    EXPECT_EQ(panel->shownTexts(),
              (std::vector<std::string>{"Permissions Required",
                                        "Kavro continuously checks permissions. A request button remains "
                                        "visible while access is missing.",
                                        "Input Control",
                                        "Allows remote keyboard and mouse control (needs the X server's "
                                        "XTEST and XInputExtension extensions)",
                                        "Request", "Check Again"}));
    const auto barAfter = grab(onScreen(bar, bar->rect()));
    const auto cardAfter = grab(onScreen(panel, panel->cardRect()));
    ASSERT_TRUE(barAfter && cardAfter);
    EXPECT_NE(barAfter->rgb, barBefore->rgb);
    EXPECT_NE(cardAfter->rgb, cardBefore->rgb);
    save(*cardAfter, "permission-card-en");
    // The texts kept in Chinese stay: the window's commands and the render-mode label.
    QMenu* commands = app->window()->menuBar()->findChild<QMenu*>("KavroCommandsMenu");
    ASSERT_NE(commands, nullptr);
    EXPECT_EQ(titles(*commands), (std::vector<std::string>{"关于 Kavro", "显示主窗口", "连接", "断开", "全屏",
                                                           "显示/隐藏状态视图", "写入诊断快照"}));
    EXPECT_TRUE(app->view()->renderModeMenu()->labelText().startsWith(QString::fromUtf8("渲染：")));

    // The next right click builds the menu in English; the language entries keep their own names.
    menu = openMenuByRightClick(*icon);
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(titles(*menu), englishTopLevel);
    EXPECT_EQ(titles(*actionTitled(*menu, "Language Settings")->menu()),
              (std::vector<std::string>{"中文", "English"}));
    const auto englishShot = grab(onScreen(menu, menu->rect()));
    ASSERT_TRUE(englishShot);
    save(*englishShot, "tray-menu-en");
    ASSERT_TRUE(xdotool({"key", "Escape"}));
    ASSERT_TRUE(processEventsUntil([this] { return !app->tray()->shownMenu(); }, 10));

    // A left click brings the hidden window back.
    KavroMainWindow* window = app->window();
    window->close();
    settle();
    ASSERT_FALSE(window->isVisible());
    log.clear();
    ASSERT_TRUE(clickAt(icon->x(), icon->y()));
    ASSERT_TRUE(processEventsUntil([window] { return window->isVisible(); }, 10));
    EXPECT_THAT(log.messages("TRAY"), testing::Contains("left-click -> show main window"));
    EXPECT_TRUE(log.contains("main window presented reason=user-request"));
}

// No tray host: one line says so and the window's menu bar carries the same menu until a host starts.
TEST_F(DesktopAppTest, WithoutATrayHostTheMenuIsInTheMenuBarUntilOneStarts) {
    ASSERT_FALSE(QSystemTrayIcon::isSystemTrayAvailable());
    EXPECT_EQ(log.count("no status area on this desktop (no StatusNotifierWatcher, no XEmbed tray) "
                        "action=menu-in-main-window"),
              1u);
    QMenu* menu = app->tray()->menuBarMenu();
    ASSERT_NE(menu, nullptr);
    ASSERT_TRUE(menu->menuAction()->isVisible());
    KavroMainWindow* window = app->window();
    const QRect title = window->menuBar()->actionGeometry(menu->menuAction());
    const QPoint at = window->menuBar()->mapToGlobal(title.center());
    ASSERT_TRUE(clickAt(at.x(), at.y()));
    ASSERT_TRUE(processEventsUntil([menu] { return menu->isVisible(); }, 10));
    settle();
    EXPECT_EQ(menu->title().toStdString(), "设置");
    EXPECT_EQ(titles(*menu), chineseTopLevel);
    const auto shot = grab(onScreen(menu, menu->rect()));
    ASSERT_TRUE(shot);
    save(*shot, "menu-bar-tray-menu");

    // Its entries act like the tray's: "Exit" is there, and "English" switches the language.
    QAction* language = actionTitled(*menu, "语言设置");
    const QPoint languageAt = onScreen(menu, menu->actionGeometry(language)).center();
    ASSERT_TRUE(movePointerTo(languageAt.x(), languageAt.y()));
    QMenu* languages = language->menu();
    ASSERT_TRUE(processEventsUntil([languages] { return languages->isVisible(); }, 10));
    settle();
    const QPoint englishAt =
        onScreen(languages, languages->actionGeometry(actionTitled(*languages, "English"))).center();
    ASSERT_TRUE(clickAt(englishAt.x(), englishAt.y()));
    ASSERT_TRUE(processEventsUntil([this] { return !app->model()->useChinese.get(); }, 10));
    settle();
    EXPECT_EQ(menu->title().toStdString(), "Settings");

    // A tray host that starts later gets the icon, and the menu bar's copy goes.
    const ReadyChild host = startChildUntil(
        {"trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "96",
         "--heighttype", "pixel", "--height", "32"},
        "trayer", [] { return QSystemTrayIcon::isSystemTrayAvailable(); }, 20);
    ASSERT_GT(host.pid, 0) << host.failure;
    QtTrayStatusItem* tray = app->tray();
    EXPECT_TRUE(processEventsUntil(
        [tray, menu] { return tray->icon()->geometry().width() > 0 && !menu->menuAction()->isVisible(); },
        15));
    EXPECT_TRUE(log.contains("status area available action=menu-in-status-area"));
    endChild(host.pid);
    processEventsUntil([] { return !QSystemTrayIcon::isSystemTrayAvailable(); }, 5);
}

TEST_F(DesktopAppTest, StatePanelReadBackFromTheScreenAndClickedThrough) {
    app->model()->showStateView.set(true);
    auto* panel = findViewIn<StatePanelView>(app->view(), "KavroStatePanel");
    ASSERT_NE(panel, nullptr);
    struct Case {
        std::string name;
        std::function<void(RuntimeSnapshot&)> state;
        RGBComponents statusTone;
    };
    const std::vector<Case> cases = {
        {"disconnected", [](RuntimeSnapshot& s) { s = RuntimeSnapshot::initial(); }, UIPalette::toneWarning},
        {"connected",
         [](RuntimeSnapshot& s) {
             s.device = DeviceState::ready;
             s.session = SessionState::connectedController;
             s.role = SessionRole::controller;
             s.peer = {"id-1", "studio-pc", "10.0.0.2", "20260901.3"};
             s.video = VideoState::receiving;
             s.videoMetrics.streamWidth = 1920;
             s.videoMetrics.streamHeight = 1080;
             s.network.localIPAddress = "10.0.0.1";
             s.network.interfaceName = "enx00e04c680001";
         },
         UIPalette::toneGood},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        store->mutate(c.state);
        settle();
        ASSERT_TRUE(panel->isVisible());
        const QRect card = onScreen(panel, panel->cardRect());
        // Top right, 8 points in.
        const QRect view = onScreen(app->view(), app->view()->rect());
        EXPECT_EQ(view.right() - card.right(), 8);
        EXPECT_EQ(card.top() - view.top(), 8);
        const auto shot = grab(card);
        ASSERT_TRUE(shot);
        save(*shot, "state-panel-" + c.name);
        // The card's fill inside its margin, its border at the left edge.
        EXPECT_LE(distance(shot->pixel(4, shot->height / 2), UIPalette::panelBackground), 4);
        EXPECT_LE(distance(shot->pixel(0, shot->height / 2), UIPalette::panelBorder), 40);
        // Rows from the top: 4 of margin, the title, a gap and a section header, then STATUS.
        const int statusTop = 4 + 18 + 2 + 18;
        const ScreenRegion labels = *grab(QRect(card.x() + 10, card.y() + statusTop, 96, 18));
        const ScreenRegion status =
            *grab(QRect(card.x() + 10 + 96, card.y() + statusTop, card.width() - 116, 18));
        EXPECT_TRUE(containsColour(labels, UIPalette::panelLabel, 30));
        EXPECT_TRUE(containsColour(status, c.statusTone, 40));
        // STATE, ROLE and PEER (rows 8 to 10, after a divider) in the readable dark tone.
        const int stateTop = statusTop + 6 * 18 + 3;
        const ScreenRegion state = *grab(QRect(card.x() + 106, card.y() + stateTop, card.width() - 116, 54));
        EXPECT_TRUE(containsColour(state, UIPalette::toneDark, 40));
    }

    // A burst of changes draws a few times, not once per change.
    const int paintsBefore = panel->paintCount();
    for (int i = 0; i < 200; ++i) {
        store->mutate([i](RuntimeSnapshot& s) { s.videoMetrics.receivedFrames = uint64_t(i); });
    }
    settle();
    EXPECT_LE(panel->paintCount() - paintsBefore, 10);
    EXPECT_GE(panel->paintCount() - paintsBefore, 1);

    // Over the connect button the panel lets the click through.
    store->mutate([](RuntimeSnapshot& s) {
        s = RuntimeSnapshot::initial();
        s.device = DeviceState::ready;
        s.session = SessionState::peerFound;
        s.discovery = DiscoveryState::peerFound;
    });
    settle();
    BottomConnectView* bar = app->view()->connectBar();
    ASSERT_TRUE(bar->isVisible());
    const QRect card = onScreen(panel, panel->cardRect());
    const QRect button = onScreen(bar, QRect(bar->buttonCenter() - QPoint(40, 8), QSize(80, 16)));
    const QRect both = card.intersected(button);
    ASSERT_FALSE(both.isEmpty()) << "the card does not cover the button";
    const QPoint at = both.center();
    // What a person sees there is the panel.
    EXPECT_LE(distance(grab(QRect(at, QSize(1, 1)))->pixel(0, 0), UIPalette::panelBackground), 30);
    log.clear();
    ASSERT_TRUE(clickAt(at.x(), at.y()));
    ASSERT_TRUE(
        processEventsUntil([this] { return log.contains("main button pressed session=PEER_FOUND"); }, 10));
}

TEST_F(DesktopAppTest, PermissionCardComesAndGoesInBothLanguages) {
    // Only the test's refreshes and the card's own buttons look at the permissions.
    inspect(app->environment()).permissionOnboarding()->stopPermissionMonitor();
    auto* panel = findViewIn<PermissionRequestPanel>(app->view(), "KavroPermissionPanel");
    ASSERT_NE(panel, nullptr);
    EXPECT_FALSE(panel->isVisible());
    const RGBComponents requestBlue = RGBComponents::bytes(10, 132, 255);
    // Through unknown: a step from granted straight to required is a revocation, whose
    // automatic requests and re-checks would find a later grant before the click does.
    const auto requireScreenRecording = [this] {
        for (const auto status : {PermissionReport::Status::unknown, PermissionReport::Status::required}) {
            permissions->report.screenRecording = status;
            app->environment()->commands().refreshPermissionReport("test");
        }
    };
    for (const bool chinese : {true, false}) {
        SCOPED_TRACE(chinese ? "zh" : "en");
        app->model()->useChinese.set(chinese);
        requireScreenRecording();
        movePointerTo(0, 0);  // no button hovered
        settle();
        ASSERT_TRUE(panel->isVisible());
        const QRect card = onScreen(panel, panel->cardRect());
        const QRect view = onScreen(app->view(), app->view()->rect());
        EXPECT_EQ(card.topLeft() - view.topLeft(), QPoint(18, 18));
        EXPECT_EQ(card.width(), 390);
        EXPECT_EQ(
            panel->shownTexts(),
            (chinese
                 ? std::vector<std::string>{"需要完成权限设置",
                                            "Kavro 会持续检查权限。缺少权限时，相应的申请按钮会一直显示。",
                                            "视频权限",
                                            "用于向另一台电脑发送本机桌面画面和系统音频（需要能连接 X 显示）",
                                            "申请视频权限", "重新检查"}
                 : std::vector<std::string>{
                       "Permissions Required",
                       "Kavro continuously checks permissions. A request button "
                       "remains visible while access is missing.",
                       "Screen Recording",
                       "Sends this computer's desktop and system audio to the other computer "
                       "(needs the X display)",
                       "Request", "Check Again"}));
        const auto shot = grab(card);
        ASSERT_TRUE(shot);
        save(*shot, std::string("permission-card-") + (chinese ? "zh" : "en"));
        EXPECT_TRUE(containsColour(*shot, requestBlue, 12));

        // Granted meanwhile: the re-check link finds it and the card goes.
        permissions->report.screenRecording = PermissionReport::Status::granted;
        QPushButton* recheck = panel->recheckButton();
        const QPoint recheckAt = recheck->mapToGlobal(recheck->rect().center());
        log.clear();
        ASSERT_TRUE(clickAt(recheckAt.x(), recheckAt.y()));
        ASSERT_TRUE(processEventsUntil([panel] { return !panel->isVisible(); }, 10));
        EXPECT_TRUE(log.contains("reason=user pressed recheck"));
        settle();
        EXPECT_FALSE(containsColour(*grab(card), requestBlue, 12));
    }

    // Missing again: its request button asks the composition root. Last, since a request
    // schedules re-checks of its own.
    requireScreenRecording();
    settle();
    ASSERT_TRUE(panel->isVisible());
    QPushButton* request = panel->requestButton(PermissionLine::screenRecording);
    const QPoint requestAt = request->mapToGlobal(request->rect().center());
    permissions->calls.clear();
    ASSERT_TRUE(clickAt(requestAt.x(), requestAt.y()));
    ASSERT_TRUE(processEventsUntil(
        [this] { return !permissions->calls.empty() && permissions->calls.front() == "request screen"; }, 10))
        << testing::PrintToString(permissions->calls);
}

TEST_F(DesktopAppTest, PermissionCardFitsAboveTheConnectButtonAndLetsThePictureHaveItsClicks) {
    // Everything missing, as on a Wayland desktop before its dialog was answered: the tallest card.
    inspect(app->environment()).permissionOnboarding()->stopPermissionMonitor();
    permissions->report.screenRecording = PermissionReport::Status::required;
    permissions->report.accessibility = PermissionReport::Status::required;
    permissions->report.privilegedService = PermissionReport::Status::required;
    app->environment()->commands().refreshPermissionReport("test");
    auto* panel = findViewIn<PermissionRequestPanel>(app->view(), "KavroPermissionPanel");
    ASSERT_NE(panel, nullptr);
    BottomConnectView* bar = app->view()->connectBar();
    const QSize defaultSize = app->window()->size();
    const QSize minimumSize = app->window()->minimumSize();
    ASSERT_EQ(minimumSize, QSize(640, 360));
    struct Case {
        const char* name;
        QSize size;
    };
    for (const Case& c : {Case{"default", defaultSize}, Case{"minimum", minimumSize}}) {
        app->window()->resize(c.size);
        for (const bool chinese : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (chinese ? " zh" : " en"));
            setState(DeviceState::ready, SessionState::peerFound, DiscoveryState::peerFound, chinese);
            movePointerTo(0, 0);
            settle();
            ASSERT_EQ(app->window()->size(), c.size);
            ASSERT_TRUE(panel->isVisible());
            ASSERT_TRUE(bar->isVisible());
            const QRect view = onScreen(app->view(), app->view()->rect());
            const QRect card = onScreen(panel, panel->cardRect());
            const QRect barArea = onScreen(bar, bar->rect());
            EXPECT_TRUE(view.contains(card)) << "card " << card.x() << "," << card.y() << " " << card.width()
                                             << "x" << card.height() << " view " << view.height();
            EXPECT_FALSE(card.intersects(barArea));
            // Every request button and the re-check link within the card, on the screen.
            for (const auto line : {PermissionLine::screenRecording, PermissionLine::accessibility,
                                    PermissionLine::privilegedService}) {
                QPushButton* button = panel->requestButton(line);
                ASSERT_TRUE(button->isVisible());
                EXPECT_TRUE(card.contains(onScreen(button, button->rect())));
            }
            EXPECT_TRUE(card.contains(onScreen(panel->recheckButton(), panel->recheckButton()->rect())));
            save(*grab(view), std::string("permission-card-window-") + c.name + (chinese ? "-zh" : "-en"));
            const auto shot = grab(barArea);
            ASSERT_TRUE(shot);
            // A person sees the button, green beside its title, and a real click on it connects.
            const QPoint centre = bar->buttonCenter();
            const ButtonGradient gradient = buttonGradient(MainButtonState::connect, false, false);
            const RGBComponents middle{(gradient.top.red + gradient.bottom.red) / 2,
                                       (gradient.top.green + gradient.bottom.green) / 2,
                                       (gradient.top.blue + gradient.bottom.blue) / 2};
            EXPECT_LE(distance(shot->pixel(centre.x() - int(shot->width * 0.38), centre.y()), middle), 6);
            log.clear();
            const QPoint at = bar->mapToGlobal(centre);
            ASSERT_TRUE(clickAt(at.x(), at.y()));
            EXPECT_TRUE(processEventsUntil(
                [this] { return log.contains("main button pressed session=PEER_FOUND"); }, 10))
                << testing::PrintToString(log.lines());
        }
    }
    // Compact, the card still says how the service's request goes, above the button too.
    app->environment()->privilegedServiceRequest.set(PrivilegedServiceRequest{true, std::nullopt});
    settle();
    EXPECT_EQ(panel->form(), PermissionRequestPanel::Form::compact);
    const auto texts = panel->shownTexts();
    EXPECT_NE(std::find(texts.begin(), texts.end(), "Asking for an administrator…"), texts.end())
        << testing::PrintToString(texts);
    const QRect compact = onScreen(panel, panel->cardRect());
    EXPECT_TRUE(onScreen(app->view(), app->view()->rect()).contains(compact));
    EXPECT_FALSE(compact.intersects(onScreen(bar, bar->rect())));
    const auto card = grab(compact);
    ASSERT_TRUE(card);
    save(*card, "permission-card-minimum-size");
    app->environment()->privilegedServiceRequest.set(PrivilegedServiceRequest{});

    // Controlling a peer: only the heading is left, and where it lies the picture takes the mouse and
    // drops (Qt finds the target of both the same way).
    setState(DeviceState::ready, SessionState::connectedController, DiscoveryState::peerFound, true);
    ASSERT_TRUE(panel->isVisible());
    EXPECT_EQ(panel->form(), PermissionRequestPanel::Form::heading);
    EXPECT_EQ(panel->shownTexts(), std::vector<std::string>{"需要完成权限设置"});
    const QRect heading = onScreen(panel, panel->cardRect());
    for (const QPoint point :
         {heading.center(), heading.topLeft() + QPoint(4, 4), heading.bottomRight() - QPoint(4, 4)}) {
        QWidget* target = QApplication::widgetAt(point);
        ASSERT_NE(target, nullptr);
        EXPECT_FALSE(target == panel || panel->isAncestorOf(target)) << target->objectName().toStdString();
    }
    // The session over, the card is whole again, its buttons under the person's hand.
    setState(DeviceState::ready, SessionState::peerFound, DiscoveryState::peerFound, true);
    EXPECT_NE(panel->form(), PermissionRequestPanel::Form::heading);
    QPushButton* request = panel->requestButton(PermissionLine::screenRecording);
    const QPoint requestAt = request->mapToGlobal(request->rect().center());
    permissions->calls.clear();
    ASSERT_TRUE(clickAt(requestAt.x(), requestAt.y()));
    EXPECT_TRUE(processEventsUntil(
        [this] {
            return std::find(permissions->calls.begin(), permissions->calls.end(), "request screen") !=
                   permissions->calls.end();
        },
        10))
        << testing::PrintToString(permissions->calls);
}

}  // namespace
}  // namespace kavro::test
