// The windowed kavro in a desktop session's bus, as a desktop meets it: a
// status area (a StatusNotifierWatcher on a private bus) reads the tray
// item's menu over DBusMenu and clicks its entries, and a second start of
// kavro brings the first one's hidden window back, also from another
// workspace of a real window manager (xfwm4, focus stealing prevention on)
// with the start-up id a launcher gives. Each kavro runs in a network
// namespace of its own, so discovery stays off the host's network; the bus
// and the X server are reached through their path sockets.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>

#include "base/CFree.h"
#include "base/ProcessRunner.h"
#include "base/Text.h"
#include "support/ChildProcess.h"
#include "support/PrivateBus.h"
#include "support/TemporaryDirectory.h"
#include "support/TestChildProcess.h"
#include "support/WaitUntil.h"
#include "support/fakes/FakeStatusNotifierWatcher.h"
#include "support/x11/XvfbDisplay.h"
#include "ui/TrayMenuTitles.h"

extern char** environ;

namespace kavro::test {
namespace {

using testing::ElementsAre;

const std::string kavroPath = KAVRO_EXECUTABLE;
// A sanitizer build of the whole program starting on a loaded machine; a passing run never waits it out.
constexpr double startSeconds = 120;
constexpr double stepSeconds = 30;

class DesktopSessionBusTest : public testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root for the network namespace of each kavro";
        if (executableInPath("unshare").empty()) GTEST_SKIP() << "unshare is not installed";
        if (executableInPath("xdotool").empty()) GTEST_SKIP() << "xdotool is not installed";
        screen = std::make_unique<XvfbDisplay>(XvfbDisplay::Options{1024, 768});
        KAVRO_REQUIRE_XVFB(*screen);
        KAVRO_REQUIRE_PRIVATE_BUS(bus);
        ::mkdir(home.file("run").c_str(), 0700);
    }
    void TearDown() override { endProcesses(processes, HasFailure()); }

    // A windowed kavro of the test's user (one home, so one lock and one instance marker) on the test's
    // screen and bus.
    // `extra` ("NAME=value") comes last, as a launcher's DESKTOP_STARTUP_ID would.
    ChildProcess& startKavro(const std::vector<std::string>& extra = {}) {
        std::vector<std::string> environment = sessionEnvironment();
        environment.insert(environment.end(),
                           {"KAVRO_LOG_DIRECTORY=" + home.file("logs"), "KAVRO_DIAGNOSTIC_MODE=1",
                            // Qt's D-Bus keeps buffers for the life of the process, which the leak
                            // checker would count at exit; memory errors are still checked.
                            "ASAN_OPTIONS=detect_leaks=0"});
        environment.insert(environment.end(), extra.begin(), extra.end());
        processes.push_back(std::make_unique<ChildProcess>(
            std::vector<std::string>{"unshare", "-n", kavroPath}, environment));
        return *processes.back();
    }
    // This process's environment in the test's session: its home, screen and bus, no start-up id.
    std::vector<std::string> sessionEnvironment() const {
        std::vector<std::string> environment;
        for (char** entry = environ; *entry; ++entry) {
            const std::string text = *entry;
            if (!startsWith(text, "KAVRO_") && !startsWith(text, "HOME=") && !startsWith(text, "DISPLAY=") &&
                !startsWith(text, "DBUS_SESSION_BUS_ADDRESS=") && !startsWith(text, "XDG_") &&
                !startsWith(text, "ASAN_OPTIONS=") && !startsWith(text, "DESKTOP_STARTUP_ID="))
                environment.push_back(text);
        }
        environment.insert(environment.end(),
                           {"HOME=" + home.path(), "XDG_RUNTIME_DIR=" + home.file("run"),
                            "XDG_CONFIG_HOME=" + home.file("config"), "DISPLAY=" + screen->display(),
                            "DBUS_SESSION_BUS_ADDRESS=" + bus.address()});
        return environment;
    }

    // The visible main windows of the screen (their titles start with the product's name and two blanks).
    std::vector<unsigned long> visibleMainWindows() {
        const ProcessResult found = runProcess({"xdotool", "search", "--onlyvisible", "--name", "^Kavro  "});
        std::vector<unsigned long> windows;
        for (const auto& line : split(found.standardOutput, '\n')) {
            if (!trimmed(line).empty()) windows.push_back(std::stoul(line));
        }
        return windows;
    }

    std::unique_ptr<XvfbDisplay> screen;
    PrivateBus bus;
    TemporaryDirectory home;
    std::vector<std::unique_ptr<ChildProcess>> processes;
};

using XDisplay = CHandle<Display, XCloseDisplay>;

// What a window manager sends when the window's close button is pressed.
bool closeAsAWindowManagerDoes(const std::string& display, unsigned long window) {
    const XDisplay x(XOpenDisplay(display.c_str()));
    if (!x) return false;
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(x.get(), "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(x.get(), "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    const bool sent = XSendEvent(x.get(), window, False, NoEventMask, &event) != 0;
    XSync(x.get(), False);
    return sent;
}

// A format-32 property of a window (atoms, cardinals), its values as Xlib hands them over (longs).
std::vector<unsigned long> windowValues(const std::string& display, unsigned long window, const char* name,
                                        Atom type) {
    std::vector<unsigned long> values;
    const XDisplay x(XOpenDisplay(display.c_str()));
    if (!x) return values;
    Atom actual = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(x.get(), window, XInternAtom(x.get(), name, False), 0, 1 << 22, False, type,
                           &actual, &format, &count, &after, &data) != Success ||
        !data) {
        return values;
    }
    const auto* longs = reinterpret_cast<const unsigned long*>(data);
    values.assign(longs, longs + count);
    XFree(data);
    return values;
}

// The window's _NET_WM_ICON images by their width: ARGB pixels, row by row.
std::map<int, std::vector<uint32_t>> windowIcons(const std::string& display, unsigned long window) {
    std::map<int, std::vector<uint32_t>> icons;
    const std::vector<unsigned long> values = windowValues(display, window, "_NET_WM_ICON", XA_CARDINAL);
    const unsigned long count = values.size();
    for (unsigned long at = 0; at + 2 <= count;) {
        const auto width = static_cast<int>(values[at]);
        const auto height = static_cast<int>(values[at + 1]);
        at += 2;
        if (width <= 0 || height <= 0 || at + static_cast<unsigned long>(width * height) > count) break;
        std::vector<uint32_t> pixels;
        for (int i = 0; i < width * height; ++i) pixels.push_back(static_cast<uint32_t>(values[at + i]));
        icons[width] = std::move(pixels);
        at += static_cast<unsigned long>(width * height);
    }
    return icons;
}

// Whether an opaque pixel lies within `tolerance` of the colour in every channel.
bool showsColour(const std::vector<uint32_t>& argb, std::array<int, 3> rgb, int tolerance) {
    for (const uint32_t pixel : argb) {
        if ((pixel >> 24) < 0xf0) continue;
        const int r = static_cast<int>((pixel >> 16) & 0xff), g = static_cast<int>((pixel >> 8) & 0xff),
                  b = static_cast<int>(pixel & 0xff);
        if (std::abs(r - rgb[0]) <= tolerance && std::abs(g - rgb[1]) <= tolerance &&
            std::abs(b - rgb[2]) <= tolerance)
            return true;
    }
    return false;
}

TEST_F(DesktopSessionBusTest, AStatusAreaReadsTheTrayMenuOverDBusMenuAndItsExitEndsTheApplication) {
    FakeStatusNotifierWatcher watcher(bus.address());
    ASSERT_TRUE(watcher.isReady());
    ChildProcess& kavro = startKavro();
    const auto item = watcher.waitForItem(startSeconds);
    ASSERT_TRUE(item) << "no item registered with the watcher";

    std::string failure;
    auto menu = readTrayMenuWhen(
        bus.address(), *item, [](const TrayMenuNode& m) { return m.labels() == chineseTopLevel; },
        stepSeconds, failure);
    ASSERT_TRUE(menu) << failure;
    ASSERT_EQ(menu->labels(), chineseTopLevel);
    // Separators where the menu has them: after the auto-connect pair and before Exit.
    ASSERT_EQ(menu->children.size(), chineseTopLevel.size() + 2);
    EXPECT_TRUE(menu->children[2].separator);
    EXPECT_TRUE(menu->children[menu->children.size() - 2].separator);

    struct Case {
        std::vector<std::string> path;
        bool enabled;
        std::optional<int32_t> toggleState;
    };
    const std::vector<Case> cases = {
        // Auto connect is off and the session idle: the second entry is greyed.
        {{"开启自动连接"}, true, 0},
        {{"自动连接已关闭"}, false, std::nullopt},
        {{"画质选择", "默认画质"}, true, 1},
        {{"画质选择", "超清画质"}, true, 0},
        {{"语言设置", "中文"}, true, 1},
        {{"语言设置", "English"}, true, 0},
        {{"远端音频", "开启"}, true, 1},
        {{"文件传输", "文件同名覆盖"}, true, 1},
        {{"开机启动", "冷启动设置"}, true, std::nullopt},
        {{"磁盘设备"}, false, std::nullopt},
        {{"磁盘设备", "本地"}, false, 1},
        {{"磁盘设备", "远程"}, false, 0},
        {{"发送Ctrl+Alt+Del"}, false, std::nullopt},
        {{"重置软件", "日志"}, true, std::nullopt},
        {{"退出"}, true, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.path));
        const TrayMenuNode* node = &*menu;
        for (const auto& label : c.path) {
            node = node->child(label);
            ASSERT_NE(node, nullptr);
        }
        EXPECT_EQ(node->enabled, c.enabled);
        EXPECT_EQ(node->toggleState, c.toggleState);
        EXPECT_TRUE(node->visible);
    }
    EXPECT_TRUE(menu->child("语言设置")->submenu);
    EXPECT_THAT(menu->child("开机启动")->labels(), ElementsAre("开启", "关闭", "冷启动设置"));

    // "English" reaches the language handler; the host reads the whole menu in English afterwards.
    ASSERT_TRUE(clickMenuItem(bus.address(), *item, menu->child("语言设置")->child("English")->id, failure))
        << failure;
    menu = readTrayMenuWhen(
        bus.address(), *item, [](const TrayMenuNode& m) { return m.labels() == englishTopLevel; },
        stepSeconds, failure);
    ASSERT_TRUE(menu) << failure;
    ASSERT_EQ(menu->labels(), englishTopLevel);
    const TrayMenuNode* languages = menu->child("Language Settings");
    ASSERT_NE(languages, nullptr);
    EXPECT_THAT(languages->labels(), ElementsAre("中文", "English"));
    EXPECT_EQ(languages->child("中文")->toggleState, std::optional<int32_t>(0));
    EXPECT_EQ(languages->child("English")->toggleState, std::optional<int32_t>(1));
    EXPECT_TRUE(kavro.waitFor("language changed to en-US", stepSeconds));

    // "Exit" ends the application in order, on its own.
    const TrayMenuNode* exit = menu->child("Exit");
    ASSERT_NE(exit, nullptr);
    ASSERT_TRUE(clickMenuItem(bus.address(), *item, exit->id, failure)) << failure;
    EXPECT_TRUE(waitUntil([&] { return kavro.hasEnded(); }, stepSeconds));
    EXPECT_EQ(kavro.finish(5), 0);
    EXPECT_TRUE(kavro.waitFor("termination accepted reason=explicit user application quit", 1));
}

TEST_F(DesktopSessionBusTest, ASecondStartBringsTheClosedWindowBackAndEnds) {
    ChildProcess& first = startKavro();
    std::vector<unsigned long> windows;
    ASSERT_TRUE(waitUntil(
        [&] {
            windows = visibleMainWindows();
            return !windows.empty();
        },
        startSeconds))
        << "the first kavro shows no window";
    ASSERT_EQ(windows.size(), 1u);
    const unsigned long window = windows.front();
    // Its own icon, the package's artwork, whatever icons the machine has installed.
    const auto icons = windowIcons(screen->display(), window);
    EXPECT_TRUE(icons.count(16) && icons.count(32) && icons.count(48)) << icons.size() << " icon sizes";
    if (icons.count(48)) {
        EXPECT_TRUE(showsColour(icons.at(48), {0x68, 0xee, 0xa5}, 24));  // the arrows
        EXPECT_TRUE(showsColour(icons.at(48), {0xee, 0xf4, 0xfc}, 24));  // the frame
    }
    // The first one serves activation once its launch is through.
    ASSERT_TRUE(first.waitFor("stage=UI:S01 process-ready", startSeconds));

    ASSERT_TRUE(closeAsAWindowManagerDoes(screen->display(), window));
    ASSERT_TRUE(waitUntil([&] { return visibleMainWindows().empty(); }, stepSeconds))
        << "the window stayed after WM_DELETE_WINDOW";
    EXPECT_FALSE(first.hasEnded());

    ChildProcess& second = startKavro();
    EXPECT_TRUE(waitUntil([&] { return second.hasEnded(); }, startSeconds)) << "the second start stayed";
    EXPECT_EQ(second.finish(5), 0);
    EXPECT_TRUE(second.waitFor("existing GUI activation requested pid=" + std::to_string(first.pid()) +
                                   " activated=1 reason=primary UI process lock busy",
                               1));
    EXPECT_TRUE(
        waitUntil([&] { return visibleMainWindows() == std::vector<unsigned long>{window}; }, stepSeconds))
        << "the first kavro's window did not come back";
    EXPECT_TRUE(first.waitFor("activation request received sender_pid=" + std::to_string(second.pid()) +
                                  " startup_id=1 activation_token=0 action=show-main-window",
                              stepSeconds));
    EXPECT_FALSE(first.hasEnded());
}

// The X server's time now: the time of a property change on a window of the test's.
std::optional<uint32_t> serverTime(const std::string& display) {
    const XDisplay x(XOpenDisplay(display.c_str()));
    if (!x) return std::nullopt;
    XSetWindowAttributes attributes{};
    attributes.event_mask = PropertyChangeMask;
    const Window window = XCreateWindow(x.get(), DefaultRootWindow(x.get()), 0, 0, 1, 1, 0, CopyFromParent,
                                        InputOnly, CopyFromParent, CWEventMask, &attributes);
    const unsigned char nothing = 0;
    XChangeProperty(x.get(), window, XA_WM_NAME, XA_STRING, 8, PropModeAppend, &nothing, 0);
    XEvent event;
    XWindowEvent(x.get(), window, PropertyChangeMask, &event);
    XDestroyWindow(x.get(), window);
    return static_cast<uint32_t>(event.xproperty.time);
}

// Whether the window manager marked the window as wanting attention (what it does instead of
// bringing it forward when focus stealing prevention refuses).
bool demandsAttention(const std::string& display, unsigned long window) {
    const XDisplay x(XOpenDisplay(display.c_str()));
    if (!x) return false;
    const auto wanted =
        static_cast<unsigned long>(XInternAtom(x.get(), "_NET_WM_STATE_DEMANDS_ATTENTION", False));
    const auto states = windowValues(display, window, "_NET_WM_STATE", XA_ATOM);
    return std::find(states.begin(), states.end(), wanted) != states.end();
}

std::string xfconfDaemon() {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/usr/lib", error)) {
        const auto path = entry.path() / "xfce4/xfconf/xfconfd";
        if (::access(path.c_str(), X_OK) == 0) return path;
    }
    return {};
}

TEST_F(DesktopSessionBusTest, ASecondStartBringsTheWindowFromAnotherWorkspaceAsItsLauncherAllows) {
    // xfwm4 with its settings daemon on the test's bus, focus stealing prevention turned on: only a request
    // dated after the person's last action brings a window forward.
    const std::string xfconfd = xfconfDaemon();
    if (executableInPath("xfwm4").empty() || xfconfd.empty() || executableInPath("xfconf-query").empty())
        GTEST_SKIP() << "xfwm4 and xfconf are not installed";
    const auto environment = sessionEnvironment();
    processes.push_back(std::make_unique<ChildProcess>(std::vector<std::string>{xfconfd}, environment));
    const auto command = [&](std::vector<std::string> arguments) {
        std::vector<std::string> line = {"env"};
        line.insert(line.end(), environment.begin(), environment.end());
        line.insert(line.end(), arguments.begin(), arguments.end());
        return runProcess(line);
    };
    ASSERT_TRUE(waitUntil(
        [&] {
            return command({"xfconf-query", "-c", "xfwm4", "-p", "/general/prevent_focus_stealing", "-n",
                            "-t", "bool", "-s", "true"})
                .succeeded();
        },
        stepSeconds))
        << "xfconfd does not answer";
    processes.push_back(
        std::make_unique<ChildProcess>(std::vector<std::string>{"xfwm4", "--compositor=off"}, environment));
    ASSERT_TRUE(waitUntil(
        [&] {
            return trimmed(command({"xdotool", "get_num_desktops"}).standardOutput) == "4";
        },
        stepSeconds))
        << "xfwm4 did not take the screen";

    ChildProcess& first = startKavro();
    std::vector<unsigned long> windows;
    ASSERT_TRUE(waitUntil(
        [&] {
            windows = visibleMainWindows();
            return windows.size() == 1;
        },
        startSeconds))
        << "the first kavro shows no window";
    const unsigned long window = windows.front();
    ASSERT_TRUE(first.waitFor("stage=UI:S01 process-ready", startSeconds));
    const std::string id = std::to_string(window);
    const auto workspaceOfWindow = [&] {
        return trimmed(command({"xdotool", "get_desktop_for_window", id}).standardOutput);
    };
    const auto activeWindow = [&] { return trimmed(command({"xdotool", "getactivewindow"}).standardOutput); };

    struct Case {
        const char* name;
        // The start-up id's date relative to the person's last click: none, before or after it.
        std::optional<bool> datedAfterTheClick;
        // Closed rather than on the other workspace.
        bool closed;
        bool brought;
    };
    const Case cases[] = {
        {"a launcher's id dated by the click that started it", true, false, true},
        {"the window closed, a launcher's id", true, true, true},
        {"no id (started from a terminal): kavro dates it itself", std::nullopt, false, true},
        {"an id dated before the person's last click", false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The person's last action: a click on a window's title bar, which the window manager dates.
        ASSERT_TRUE(waitUntil([&] { return visibleMainWindows().size() == 1; }, stepSeconds));
        const auto before = serverTime(screen->display());
        ASSERT_TRUE(before);
        const std::string geometry = command({"xdotool", "getwindowgeometry", "--shell", id}).standardOutput;
        const auto field = [&](const std::string& name) {
            const size_t at = geometry.find(name + "=");
            return at == std::string::npos ? -1 : std::stoi(geometry.substr(at + name.size() + 1));
        };
        ASSERT_GT(field("Y"), 12) << geometry;
        ASSERT_TRUE(command({"xdotool", "mousemove", std::to_string(field("X") + 100),
                             std::to_string(field("Y") - 12), "click", "1"})
                        .succeeded());
        // Then the window is closed, or goes to the second workspace; the person stays on the first.
        if (c.closed) {
            ASSERT_TRUE(closeAsAWindowManagerDoes(screen->display(), window));
            ASSERT_TRUE(waitUntil([&] { return visibleMainWindows().empty(); }, stepSeconds));
        } else {
            ASSERT_TRUE(command({"xdotool", "set_desktop_for_window", id, "1"}).succeeded());
            ASSERT_TRUE(waitUntil([&] { return visibleMainWindows().empty() && workspaceOfWindow() == "1"; },
                                  stepSeconds));
        }
        ASSERT_EQ(trimmed(command({"xdotool", "get_desktop"}).standardOutput), "0");
        std::vector<std::string> launch;
        if (c.datedAfterTheClick) {
            const auto now = serverTime(screen->display());
            ASSERT_TRUE(now);
            launch.push_back("DESKTOP_STARTUP_ID=test-launcher-" + std::to_string(*now) + "_TIME" +
                             std::to_string(*c.datedAfterTheClick ? *now : *before));
        }

        const size_t from = first.lines().size();
        ChildProcess& second = startKavro(launch);
        ASSERT_TRUE(waitUntil([&] { return second.hasEnded(); }, startSeconds)) << "the second start stayed";
        EXPECT_EQ(second.finish(5), 0);
        ASSERT_TRUE(first.waitFor(
            "activation request received sender_pid=" + std::to_string(second.pid()) + " startup_id=1",
            stepSeconds, from));
        if (c.brought) {
            // Brought to the person's workspace, shown and focused.
            EXPECT_TRUE(waitUntil(
                [&] {
                    return workspaceOfWindow() == "0" && activeWindow() == id &&
                           visibleMainWindows() == std::vector<unsigned long>{window};
                },
                stepSeconds))
                << "workspace " << workspaceOfWindow() << " active " << activeWindow();
        } else {
            // Left where it was, marked as wanting attention.
            EXPECT_TRUE(waitUntil([&] { return demandsAttention(screen->display(), window); }, stepSeconds));
            EXPECT_EQ(workspaceOfWindow(), "1");
        }
    }
    EXPECT_FALSE(first.hasEnded());
}

}  // namespace
}  // namespace kavro::test
