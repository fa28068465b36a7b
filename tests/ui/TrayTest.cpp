// The status-bar menu: its entries, titles in both languages, check marks and
// enabled states for the settings and session states; the controller's clicks
// and every action's effect on the settings model, the composition root and
// the log file, with a composition root whose sockets are stand-ins.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/FileSystem.h"
#include "runtime/Logger.h"
#include "startup/StartupMarkers.h"
#include "support/LogCapture.h"
#include "support/ManualExecutor.h"
#include "support/TemporaryDirectory.h"
#include "support/fakes/FakeStartupServices.h"
#include "support/fakes/FakeWorkspace.h"
#include "ui/AppModel.h"
#include "ui/RecordedWindow.h"
#include "ui/TrayStatusItemController.h"
#include "ui/UITestEnvironment.h"

namespace kavro::test {
namespace {

using testing::Contains;
using testing::ElementsAre;
using testing::HasSubstr;

// One line per entry: number, title, "> " for a submenu, the action with its
// object, "off" when disabled, "[x]" or "[ ]" when it has a state, the tool tip.
void flatten(const std::vector<TrayMenuEntry>& entries, const std::string& prefix,
             std::vector<std::string>& out) {
    for (size_t i = 0; i < entries.size(); ++i) {
        const TrayMenuEntry& entry = entries[i];
        std::string line = prefix + std::to_string(i + 1) + " ";
        if (entry.kind == TrayMenuEntry::Kind::separator) {
            out.push_back(line + "---");
            continue;
        }
        line += entry.title;
        if (entry.kind == TrayMenuEntry::Kind::submenu) line += " >";
        if (entry.action) line += " " + rawString(*entry.action) + entry.representedObject;
        if (!entry.enabled) line += " off";
        if (entry.checked) line += *entry.checked ? " [x]" : " [ ]";
        if (!entry.toolTip.empty()) line += " tip=" + entry.toolTip;
        out.push_back(line);
        flatten(entry.items, prefix + std::to_string(i + 1) + ".", out);
    }
}

std::vector<std::string> flatten(const TrayMenu& menu) {
    std::vector<std::string> out;
    flatten(menu.items, "", out);
    return out;
}

TEST(TrayMenuTest, EveryEntryInEnglishWithTheDefaults) {
    TrayMenuState state;
    state.useChinese = false;
    const TrayMenu menu = buildTrayMenu(state);
    EXPECT_EQ(menu.title, "Kavro");
    EXPECT_THAT(
        flatten(menu),
        ElementsAre(
            "1 Enable auto connect enableAutoConnect [ ]", "2 Auto connect disabled disableAutoConnect off",
            "3 ---", "4 Virtual Screen >", "4.1 Off selectVirtualScreen:disabled [x]",
            "4.2 Left selectVirtualScreen:left [ ]", "4.3 Right selectVirtualScreen:right [ ]",
            "4.4 Up selectVirtualScreen:up [ ]", "4.5 Down selectVirtualScreen:down [ ]", "5 Video Quality >",
            "5.1 Default Quality useStandardVideoQuality [x]", "5.2 Ultra Quality useUltraVideoQuality [ ]",
            "6 File Transfer >", "6.1 Overwrite same-name file useOverwriteConflictPolicy [x]",
            "6.2 Rename same-name file useRenameConflictPolicy [ ]", "7 Language Settings >",
            "7.1 中文 useChinese [ ]", "7.2 English useEnglish [x]", "8 Start with System >",
            "8.1 On enableLaunchAtLogin [ ]", "8.2 Off disableLaunchAtLogin [x]", "8.3 Cold Boot Settings >",
            "8.3.1 On enableColdBootRemote [ ]", "8.3.2 Off disableColdBootRemote [x]", "9 Remote Audio >",
            "9.1 On enableRemoteAudio [x]", "9.2 Off disableRemoteAudio [ ]", "10 Disk Devices > off",
            "10.1 Local off [x]", "10.2 Remote off [ ]", "11 Other Devices > off", "11.1 Local off [x]",
            "11.2 Remote off [ ]", "12 Send Ctrl+Alt+Del off", "13 Reset software >",
            "13.1 Device reset resetUSBDevice", "13.2 Restore default settings noopMenuAction", "13.3 ---",
            "13.4 Log openLogDirectory", "14 ---", "15 Exit quitApplication"));
}

TEST(TrayMenuTest, EveryEntryInChineseWithEverySettingTurned) {
    TrayMenuState state;
    state.useChinese = true;
    state.autoConnectEnabled = true;
    state.overwriteSameName = false;
    state.launchAtLogin = true;
    state.coldBootRemoteEnabled = true;
    state.remoteAudioEnabled = false;
    state.diskAtRemote = true;
    state.otherDeviceAtRemote = true;
    state.videoQualityMode = VideoQualityMode::ultra;
    state.session = SessionState::idle;
    state.virtualScreen = VirtualScreenState::up;
    EXPECT_THAT(
        flatten(buildTrayMenu(state)),
        ElementsAre(
            "1 自动连接已开启 enableAutoConnect [x]", "2 关闭自动连接并断开 disableAutoConnect", "3 ---",
            "4 虚拟屏设置 >", "4.1 关闭虚拟屏 selectVirtualScreen:disabled [ ]",
            "4.2 左 selectVirtualScreen:left [ ]", "4.3 右 selectVirtualScreen:right [ ]",
            "4.4 上 selectVirtualScreen:up [x]", "4.5 下 selectVirtualScreen:down [ ]", "5 画质选择 >",
            "5.1 默认画质 useStandardVideoQuality [ ]", "5.2 超清画质 useUltraVideoQuality [x]",
            "6 文件传输 >", "6.1 文件同名覆盖 useOverwriteConflictPolicy [ ]",
            "6.2 文件同名重命名 useRenameConflictPolicy [x]", "7 语言设置 >", "7.1 中文 useChinese [x]",
            "7.2 English useEnglish [ ]", "8 开机启动 >", "8.1 开启 enableLaunchAtLogin [x]",
            "8.2 关闭 disableLaunchAtLogin [ ]", "8.3 冷启动设置 >", "8.3.1 开启 enableColdBootRemote [x]",
            "8.3.2 关闭 disableColdBootRemote [ ]", "9 远端音频 >", "9.1 开启 enableRemoteAudio [ ]",
            "9.2 关闭 disableRemoteAudio [x]", "10 磁盘设备 > off", "10.1 本地 off [ ]", "10.2 远程 off [x]",
            "11 其它设备 > off", "11.1 本地 off [ ]", "11.2 远程 off [x]", "12 发送Ctrl+Alt+Del off",
            "13 重置软件 >", "13.1 设备重置 resetUSBDevice", "13.2 恢复默认设置 noopMenuAction", "13.3 ---",
            "13.4 日志 openLogDirectory", "14 ---", "15 退出 quitApplication"));
}

TEST(TrayMenuTest, TheAutoConnectEntriesFollowTheSettingAndTheSession) {
    // Item 2 without auto-connect acts only while a session is being set up, is up or reconnects.
    const std::vector<std::pair<SessionState, bool>> sessions = {
        {SessionState::idle, false},
        {SessionState::discovering, false},
        {SessionState::peerFound, false},
        {SessionState::connectingController, true},
        {SessionState::connectingControlled, true},
        {SessionState::waitingFirstVideo, true},
        {SessionState::connectedController, true},
        {SessionState::connectedControlled, true},
        {SessionState::disconnecting, false},
        {SessionState::reconnecting, true},
        {SessionState::error, false},
    };
    for (const auto& [session, underWay] : sessions) {
        for (const bool chinese : {true, false}) {
            for (const bool enabled : {true, false}) {
                SCOPED_TRACE(rawString(session) + (chinese ? " zh" : " en") + (enabled ? " on" : " off"));
                TrayMenuState state;
                state.useChinese = chinese;
                state.autoConnectEnabled = enabled;
                state.session = session;
                const auto lines = flatten(buildTrayMenu(state));
                const char* first = enabled ? (chinese ? "1 自动连接已开启 enableAutoConnect [x]"
                                                       : "1 Auto connect enabled enableAutoConnect [x]")
                                            : (chinese ? "1 开启自动连接 enableAutoConnect [ ]"
                                                       : "1 Enable auto connect enableAutoConnect [ ]");
                std::string second =
                    enabled ? (chinese ? "2 关闭自动连接并断开 disableAutoConnect"
                                       : "2 Disable auto connect and disconnect disableAutoConnect")
                            : (chinese ? "2 自动连接已关闭 disableAutoConnect"
                                       : "2 Auto connect disabled disableAutoConnect");
                if (!enabled && !underWay) second += " off";
                EXPECT_EQ(lines[0], first);
                EXPECT_EQ(lines[1], second);
            }
        }
    }
}

TEST(TrayMenuTest, ASwitchThatCannotActIsDisabledWithItsReason) {
    TrayMenuState state;
    state.useChinese = false;
    state.virtualScreen = VirtualScreenState::left;
    state.virtualScreenUnavailable = "no virtual screen";
    state.remoteAudioUnavailable = "no audio";
    state.conflictPolicyUnavailable = "no transfer";
    const auto lines = flatten(buildTrayMenu(state));
    for (const char* expected :
         {"4 Virtual Screen > tip=no virtual screen",
          "4.1 Off selectVirtualScreen:disabled off [ ] tip=no virtual screen",
          "4.2 Left selectVirtualScreen:left off [x] tip=no virtual screen",
          "6 File Transfer > tip=no transfer",
          "6.1 Overwrite same-name file useOverwriteConflictPolicy off [x] tip=no transfer",
          "9 Remote Audio > tip=no audio", "9.2 Off disableRemoteAudio off [ ] tip=no audio"}) {
        EXPECT_THAT(lines, Contains(expected));
    }
}

class Host final : public StatusItemHost {
  public:
    bool hasButton() const override { return button; }
    void popUpMenu(const TrayMenu& menu) override { shown.push_back(menu); }

    bool button = true;
    std::vector<TrayMenu> shown;
};

class Side final : public VirtualScreenDirectionSetter {
  public:
    void setDirection(VirtualScreenState direction) override { sides.push_back(direction); }
    std::vector<VirtualScreenState> sides;
};

class TrayControllerTest : public testing::Test {
  protected:
    TrayControllerTest() {
        AppModelDependencies modelDependencies;
        modelDependencies.startupServices = startup;
        modelDependencies.userDefaults = defaults;
        modelDependencies.showAlert = [this](const AlertRequest& alert) {
            alerts.push_back(alert.message);
            return 1;
        };
        modelDependencies.requestTermination = [this] { ++terminationRequests; };
        // The switch's jobs run when the test runs the main executor.
        modelDependencies.startupJobs = StartupJobQueue::create(main.shared(), main.shared());
        model = std::make_shared<AppModel>(std::move(modelDependencies));
        AppEnvironmentDependencies dependencies = uiTestEnvironmentDependencies(main.shared());
        dependencies.usbServerBridge = bridge;
        dependencies.virtualScreenDirection = side;
        environment = AppEnvironment::create(AppEnvironmentMode::userInterface, std::nullopt,
                                             uiTestPlatform(), dependencies);
        TrayStatusItemServices services;
        services.coordinator = coordinator;
        services.workspace = workspace;
        services.writePasteboardString = [this](const std::string& text) {
            pasteboard = text;
            return true;
        };
        controller = std::make_unique<TrayStatusItemController>(model, environment,
                                                                environment->runtimeStore(), host, services);
    }

    TemporaryDirectory home;
    ScopedEnvironment homeVariable{"HOME", home.path().c_str()};
    ScopedManualMainExecutor main;
    LogCapture log{true};
    std::shared_ptr<FakeStartupServices> startup = std::make_shared<FakeStartupServices>();
    std::shared_ptr<platform::UserDefaults> defaults =
        std::make_shared<platform::UserDefaults>(home.path() + "/defaults.json");
    std::vector<std::string> alerts;
    int terminationRequests = 0;
    std::shared_ptr<AppModel> model;
    std::shared_ptr<FakeUSBServerBridge> bridge = std::make_shared<FakeUSBServerBridge>();
    std::shared_ptr<Side> side = std::make_shared<Side>();
    std::shared_ptr<AppEnvironment> environment;
    std::shared_ptr<RecordedApplication> application = std::make_shared<RecordedApplication>();
    std::shared_ptr<WindowCoordinator> coordinator =
        WindowCoordinator::create(application, main.shared(), [] { return false; });
    std::shared_ptr<FakeWorkspace> workspace = std::make_shared<FakeWorkspace>();
    std::string pasteboard;
    Host host;
    std::unique_ptr<TrayStatusItemController> controller;
};

TEST_F(TrayControllerTest, InstallationLineAndClicks) {
    EXPECT_THAT(log.messages("TRAY", "INFO"),
                ElementsAre("status item installed left=show-window right=menu button=1 length=-2.0"));

    // A left press without a main window: the warning, nothing else.
    log.clear();
    controller->statusItemClicked(StatusClickEvent::leftMouseDown);
    EXPECT_THAT(log.messages("TRAY"), ElementsAre("status click event=1", "left-click -> show main window",
                                                  "show main window failed: main window not available"));
    EXPECT_TRUE(host.shown.empty());

    // With the window hidden, a left press brings it forward; a click without an event too.
    application->window = std::make_shared<RecordedWindow>();
    for (const auto& [event, source] : std::vector<std::pair<std::optional<StatusClickEvent>, std::string>>{
             {StatusClickEvent::leftMouseDown, "left-click"}, {std::nullopt, "unknown-event"}}) {
        application->window->visible = false;
        log.clear();
        controller->statusItemClicked(event);
        EXPECT_TRUE(application->window->visible) << source;
        EXPECT_THAT(log.messages("TRAY"), Contains(source + " -> show main window"));
        EXPECT_TRUE(log.contains("main window presented reason=user-request"));
    }

    // A right press opens the menu of this moment at once and has the start-up state read off the
    // GUI thread (it waits on the service manager); the switch follows when it arrives.
    startup->status = startup->afterEnable;
    model->useChinese.set(false);
    main->runPending();
    startup->calls.clear();
    log.clear();
    controller->statusItemClicked(StatusClickEvent::rightMouseDown);
    EXPECT_THAT(log.messages("TRAY"), ElementsAre("status click event=3", "right click -> open menu"));
    ASSERT_EQ(host.shown.size(), 1u);
    EXPECT_THAT(flatten(host.shown[0]), Contains("8.1 On enableLaunchAtLogin [ ]"));
    EXPECT_TRUE(startup->calls.empty());
    main->runPending();
    EXPECT_THAT(startup->calls, ElementsAre("status"));
    EXPECT_TRUE(model->launchAtLogin.get());
    EXPECT_THAT(log.messages("STARTUP][STATUS"), ElementsAre(HasSubstr("enabled=1 approval=0")));
}

TEST_F(TrayControllerTest, EachActionReachesTheModelOrTheCompositionRoot) {
    const auto snapshot = [this] { return environment->runtimeStore()->snapshot(); };
    struct Case {
        TrayAction action;
        std::string object;
        std::function<void()> check;
    };
    const std::vector<Case> cases = {
        {TrayAction::enableAutoConnect, "", [&] { EXPECT_TRUE(model->autoConnectEnabled.get()); }},
        {TrayAction::disableAutoConnect, "",
         [&] {
             EXPECT_FALSE(model->autoConnectEnabled.get());
             EXPECT_THAT(log.messages("UI"), Contains("disconnect action"));
             EXPECT_TRUE(log.contains("DISCONNECT][IGNORED"));
         }},
        {TrayAction::selectVirtualScreen, "right",
         [&] { EXPECT_THAT(side->sides, ElementsAre(VirtualScreenState::right)); }},
        {TrayAction::selectVirtualScreen, "sideways", [&] { EXPECT_TRUE(side->sides.empty()); }},
        {TrayAction::useUltraVideoQuality, "",
         [&] {
             EXPECT_EQ(environment->videoQualityMode.get(), VideoQualityMode::ultra);
             EXPECT_EQ(snapshot().message, "连接成功后将尝试进入超清模式");
         }},
        {TrayAction::useStandardVideoQuality, "",
         [&] { EXPECT_EQ(environment->videoQualityMode.get(), VideoQualityMode::standard); }},
        {TrayAction::useRenameConflictPolicy, "", [&] { EXPECT_FALSE(model->overwriteSameName.get()); }},
        {TrayAction::useOverwriteConflictPolicy, "", [&] { EXPECT_TRUE(model->overwriteSameName.get()); }},
        {TrayAction::useEnglish, "",
         [&] {
             EXPECT_FALSE(model->useChinese.get());
             EXPECT_EQ(defaults->value(useChineseDefaultsKey), Json(false));
             EXPECT_THAT(log.messages("UI][LANG", "INFO"), ElementsAre("language changed to en-US"));
         }},
        {TrayAction::useChinese, "",
         [&] {
             EXPECT_TRUE(model->useChinese.get());
             EXPECT_EQ(defaults->value(useChineseDefaultsKey), Json(true));
             EXPECT_THAT(log.messages("UI][LANG", "INFO"), ElementsAre("language changed to zh-CN"));
         }},
        {TrayAction::enableLaunchAtLogin, "",
         [&] {
             EXPECT_THAT(startup->calls, ElementsAre("record 1", "enable", "status"));
             EXPECT_TRUE(model->launchAtLogin.get());
         }},
        {TrayAction::disableLaunchAtLogin, "",
         [&] {
             EXPECT_THAT(startup->calls, ElementsAre("record 0", "disable", "status"));
             EXPECT_FALSE(model->launchAtLogin.get());
         }},
        {TrayAction::enableColdBootRemote, "",
         [&] { EXPECT_THAT(alerts, ElementsAre("开启冷启动远程需要系统盘不加密")); }},
        {TrayAction::disableColdBootRemote, "", [&] { EXPECT_TRUE(alerts.empty()); }},
        {TrayAction::disableRemoteAudio, "",
         [&] {
             EXPECT_FALSE(model->remoteAudioEnabled.get());
             EXPECT_FALSE(environment->remoteAudioEnabled.get());
         }},
        {TrayAction::enableRemoteAudio, "",
         [&] {
             EXPECT_TRUE(model->remoteAudioEnabled.get());
             EXPECT_TRUE(environment->remoteAudioEnabled.get());
         }},
        {TrayAction::resetUSBDevice, "",
         [&] { EXPECT_THAT(bridge->calls, Contains("refresh tray manual device reset")); }},
        {TrayAction::selectPeer, "peer-b",
         [&] {
             EXPECT_EQ(snapshot().discoveryInventory.selectedPeerID, std::optional<std::string>("peer-b"));
         }},
        {TrayAction::selectPeer, "peer-gone",
         [&] {
             EXPECT_EQ(snapshot().discoveryInventory.selectedPeerID, std::optional<std::string>("peer-a"));
         }},
        {TrayAction::quitApplication, "",
         [&] {
             EXPECT_TRUE(hasUserQuitMarkerForCurrentBoot(std::nullopt));
             EXPECT_EQ(terminationRequests, 1);
             EXPECT_THAT(log.messages("STARTUP][UI"), Contains("user requested application quit"));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(rawString(c.action) + c.object);
        DiscoveryInventorySnapshot inventory;
        for (const char* id : {"peer-a", "peer-b"}) {
            DiscoveredPeerSnapshot peer;
            peer.id = id;
            peer.name = id;
            peer.ipAddress = "10.0.0.2";
            inventory.peers.push_back(peer);
        }
        inventory.selectedPeerID = "peer-a";
        environment->runtimeStore()->mutate(
            [&](RuntimeSnapshot& snapshot) { snapshot.discoveryInventory = inventory; });
        startup->calls.clear();
        side->sides.clear();
        alerts.clear();
        log.clear();
        controller->perform(c.action, c.object);
        main->runPending();
        c.check();
    }

    // "Restore default settings" changes nothing.
    model->useChinese.set(false);
    model->autoConnectEnabled.set(true);
    const TrayMenuState before = controller->menuState();
    controller->perform(TrayAction::noopMenuAction);
    EXPECT_EQ(controller->menuState(), before);

    // Every action a menu entry can carry has a handler for its QAction to call.
    const auto& names = EnumTraits<TrayAction>::rawValues;
    for (size_t i = 0; i < names.size(); ++i) {
        EXPECT_TRUE(controller->handler(static_cast<TrayAction>(i))) << names[i];
    }
}

TEST_F(TrayControllerTest, TheVirtualScreenEntriesSetTheSideOrSayWhyTheyCannot) {
    EXPECT_TRUE(controller->menuState().virtualScreenUnavailable.empty());
    // The desktop's own root: its virtual screen controller takes the side.
    auto desktop = AppEnvironment::create(AppEnvironmentMode::userInterface, std::nullopt, uiTestPlatform(),
                                          uiTestEnvironmentDependencies(main.shared()));
    TrayStatusItemController withScreen(model, desktop, desktop->runtimeStore(), host, {});
    EXPECT_TRUE(withScreen.menuState().virtualScreenUnavailable.empty());
    withScreen.perform(TrayAction::selectVirtualScreen, "left");
    EXPECT_EQ(desktop->runtimeStore()->snapshot().virtualScreen, VirtualScreenState::left);
    EXPECT_EQ(desktop->runtimeStore()->snapshot().message, "虚拟屏方向已设置：左（连接成功后生效）");

    // A root without one.
    auto bare = AppEnvironment::create(AppEnvironmentMode::sessionServerUser, std::nullopt, uiTestPlatform(),
                                       uiTestEnvironmentDependencies(main.shared()));
    TrayStatusItemController without(model, bare, bare->runtimeStore(), host, {});
    for (const bool chinese : {true, false}) {
        model->useChinese.set(chinese);
        EXPECT_EQ(without.menuState().virtualScreenUnavailable,
                  chinese ? "此版本尚无虚拟屏" : "The virtual screen is not part of this build");
    }
    without.perform(TrayAction::selectVirtualScreen, "left");  // nothing to call, nothing happens
    EXPECT_EQ(bare->runtimeStore()->snapshot().virtualScreen, VirtualScreenState::disabled);

    // A desktop on Wayland: the entries say why they cannot act, and the side stays off.
    auto waylandPlatform = uiTestPlatform();
    waylandPlatform.desktopPointerReachable = false;
    auto wayland = AppEnvironment::create(AppEnvironmentMode::userInterface, std::nullopt, waylandPlatform,
                                          uiTestEnvironmentDependencies(main.shared()));
    TrayStatusItemController onWayland(model, wayland, wayland->runtimeStore(), host,
                                       {.desktopPointerReachable = false});
    for (const bool chinese : {true, false}) {
        model->useChinese.set(chinese);
        EXPECT_EQ(onWayland.menuState().virtualScreenUnavailable,
                  chinese
                      ? "需要 X11 会话：Wayland 桌面不让 Kavro 看到窗口外的指针"
                      : "Needs an X11 session: a Wayland desktop shows Kavro no pointer outside its window");
    }
    onWayland.perform(TrayAction::selectVirtualScreen, "right");
    EXPECT_EQ(wayland->runtimeStore()->snapshot().virtualScreen, VirtualScreenState::disabled);
    const TrayMenu menu = buildTrayMenu(onWayland.menuState());
    const auto screen = std::find_if(menu.items.begin(), menu.items.end(),
                                     [](const TrayMenuEntry& e) { return e.title == "Virtual Screen"; });
    ASSERT_NE(screen, menu.items.end());
    for (const auto& side : screen->items) {
        EXPECT_FALSE(side.enabled) << side.title;
        EXPECT_EQ(side.toolTip, virtualScreenNeedsX11) << side.title;
    }
}

TEST_F(TrayControllerTest, LogActionsMakeTheFileAndOpenItsFolder) {
    const std::string path = standardizedPath(currentLogFilePath());
    const std::string folder = parentPath(path);
    // Lines still on their way would land in the folder while it is removed.
    flushLogQueue();
    std::filesystem::remove_all(folder);

    controller->perform(TrayAction::openLogDirectory);
    struct stat info {};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0755u);
    EXPECT_TRUE(std::filesystem::is_regular_file(path));
    EXPECT_THAT(log.messages("TRAY][LOG"), Contains("open directory requested path=" + folder));

    controller->perform(TrayAction::revealLogFile);
    workspace->selects = false;
    controller->perform(TrayAction::revealLogFile);
    controller->perform(TrayAction::openLogFile);
    controller->perform(TrayAction::copyLogPath);
    EXPECT_THAT(workspace->calls(), ElementsAre("open " + folder, "select " + path, "select " + path,
                                                "open " + folder, "open " + path));
    EXPECT_EQ(pasteboard, currentLogFilePath());
    EXPECT_THAT(
        log.messages("TRAY][LOG"),
        testing::IsSupersetOf({"reveal requested path=" + path + " selected=1",
                               "reveal requested path=" + path + " selected=0", "open requested path=" + path,
                               "copy path result=1 path=" + currentLogFilePath()}));
}

TEST_F(TrayControllerTest, ALogFolderThatCannotBeMadeIsReportedAndTheFolderOpenedAllTheSame) {
    // The log's folder would have to be made inside a regular file.
    std::ofstream(home.path() + "/blocker") << "a file where a folder belongs";
    const std::string folder = home.path() + "/blocker/logs";
    configureLogDestinations(folder + "/kavro-mac.log", home.path() + "/fallback/kavro-mac.log");

    controller->perform(TrayAction::openLogDirectory);
    controller->perform(TrayAction::openLogFile);
    EXPECT_THAT(workspace->calls(), ElementsAre("open " + folder));
    const auto errors = log.messages("TRAY][LOG", "ERROR");
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_THAT(errors[0], HasSubstr("open directory prepare failed path=" + folder + " error="));
    EXPECT_THAT(errors[1], HasSubstr("open failed error="));
}

}  // namespace
}  // namespace kavro::test
