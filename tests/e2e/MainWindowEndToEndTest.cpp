// The main window end to end, as a person uses it: two real kavro processes
// with their windows, each on its own Xvfb screen and in its own network
// namespace. The controlled screen shows four quadrant colours. A click on the
// controller's connect button connects; the controller's window then shows
// the controlled screen (read back from its X screen), the controlled window
// hides itself, and "断开" from the Kavro menu disconnects and brings the bar
// back. A termination signal then ends each process at once with status 0.
// Typing and clicking in the controller's window reach a text field on the
// controlled screen. A screen saver on either side (Xvfb has no DPMS: the X
// screen saver's notify events stand for the displays sleeping and waking)
// that is on as the session begins and woken during it leaves that one session
// running, and nothing sent after the wake is lost.
#include <gtest/gtest.h>
#include <signal.h>

#include <cmath>
#include <thread>

#include "WindowedPeersTest.h"
#include "XTestKeys.h"
#include "base/ProcessRunner.h"
#include "support/VideoTestFrames.h"
#include "support/net/InputRecordServer.h"
#include "support/x11/XvfbDesk.h"
#include "ui/ScreenGrab.h"

namespace kavro::test {
namespace {

class MainWindowEndToEndTest : public WindowedPeersTest {
  protected:
    // Both kavro processes started and connected with a click; the controller's window in `window`.
    void startAndConnect(std::unique_ptr<ChildProcess>& controlled, std::unique_ptr<ChildProcess>& controller,
                         std::optional<WindowGeometry>& window) {
        controlled = startKavro(links->peerName(), *controlledScreen);
        controller = startKavro(links->localName(), *controllerScreen);
        ASSERT_TRUE(controlled->started() && controller->started());
        connectWithAClick(*controller, *controlled, window);
    }

    // The controller's input is ready, and the peer has told its desktop state three times within a
    // second; each one sends the modifier state again while the pointer is on the picture. Typing
    // starts after the third.
    void waitForInputReady(ChildProcess& controller) {
        ASSERT_TRUE(controller.waitFor("ready generation=", stepSeconds)) << controller.transcript();
        size_t from = 0;
        for (int i = 0; i < 3; ++i) {
            const auto line = controller.waitFor("desktop state peer=10.77.0.2 locked=0", stepSeconds, from);
            ASSERT_TRUE(line) << controller.transcript();
            const auto lines = controller.lines();
            while (from < lines.size() && lines[from].text != line->text) ++from;
            ++from;
        }
    }

    // A text-entry window on the controlled screen, in its bottom-right quadrant, ready.
    static constexpr int entryX = 760, entryY = 460, entryWidth = 440, entryHeight = 100;
    void startTextEntry(std::unique_ptr<ChildProcess>& entry) {
        entry = std::make_unique<ChildProcess>(
            std::vector<std::string>{KAVRO_TEXT_ENTRY, std::to_string(entryX), std::to_string(entryY),
                                     std::to_string(entryWidth), std::to_string(entryHeight)},
            std::vector<std::string>{"DISPLAY=" + controlledScreen->display(), "QT_QPA_PLATFORM=xcb"});
        ASSERT_TRUE(entry->started());
        ASSERT_TRUE(entry->waitFor("ready", stepSeconds)) << entry->transcript();
    }

    // Both connected with a click, the controlled side's input server has greeted the controller's
    // client, the controller's input is ready, and the picture's top row in `top`.
    void connectReadyToType(std::unique_ptr<ChildProcess>& controlled,
                            std::unique_ptr<ChildProcess>& controller, std::optional<WindowGeometry>& window,
                            int& top) {
        startAndConnect(controlled, controller, window);
        ASSERT_TRUE(window);
        ASSERT_TRUE(controlled->waitFor("HELLO generation=", stepSeconds)) << controlled->transcript();
        waitForInputReady(*controller);
        pictureTop(*window, top);
    }

    // Shift+H, e, l, l, o (X key codes 50, 43, 26, 46, 46, 32) on the controller's keyboard.
    void typeHello() {
        const std::vector<std::pair<unsigned, bool>> keys = {
            {50, true}, {43, true},  {43, false}, {50, false}, {26, true}, {26, false},
            {46, true}, {46, false}, {46, true},  {46, false}, {32, true}, {32, false},
        };
        for (const auto& [code, down] : keys) {
            ASSERT_TRUE(fakeKeyCode(controllerScreen->display(), code, down));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    // Both kavro processes connected with a click, the peer's input port tapped: the controller's input
    // is ready and the picture's top in the window is `top`.
    struct InputSession {
        std::unique_ptr<InputRecordServer> server;
        std::unique_ptr<ChildProcess> controlled, controller;
        std::optional<WindowGeometry> window;
        int top = 0;
    };
    void connectReadyForInput(InputSession& session) {
        // What crosses to the peer's input port, seen in the controlled side's namespace.
        session.server = std::make_unique<InputRecordServer>(*links, NetworkNamespacePair::peerAddress, 5000,
                                                             InputRecordServer::Way::tap);
        ASSERT_TRUE(session.server->waitListening());
        startAndConnect(session.controlled, session.controller, session.window);
        ASSERT_TRUE(session.window);
        ASSERT_TRUE(session.server->waitForRecords(1)) << session.controller->transcript();  // the hello
        waitForInputReady(*session.controller);
        pictureTop(*session.window, session.top);
    }

    // The picture fills the window below its menu bar: the first row in the peer's top-left colour.
    void pictureTop(const WindowGeometry& window, int& top) {
        const auto shot =
            grabScreenRegion(window.x, window.y, window.width, window.height, controllerScreen->display());
        ASSERT_TRUE(shot);
        top = 0;
        while (top < window.height && difference(shot->pixel(window.width / 4, top), quadrantColour(0)) > 16)
            ++top;
        ASSERT_LT(top, 80) << "no picture below the menu bar";
    }

    // Where a point of the picture (window coordinates below `top`) lands on the peer's
    // 1280 x 720 desktop (stretched: the desktop pixel whose area holds the window pixel's centre).
    static std::pair<int32_t, int32_t> remotePoint(const WindowGeometry& window, int top, int x, int y) {
        const double height = window.height - top;
        const double fromBottom = std::floor(720.0 * (height - y - 0.5) / height);
        return {static_cast<int32_t>(std::floor(1280.0 * (x + 0.5) / window.width)),
                static_cast<int32_t>(719 - fromBottom)};
    }
};

TEST_F(MainWindowEndToEndTest, ClickToConnectSeeThePeerAndDisconnectFromTheMenu) {
    auto controlled = startKavro(links->peerName(), *controlledScreen);
    auto controller = startKavro(links->localName(), *controllerScreen);
    ASSERT_TRUE(controlled->started() && controller->started());
    const pid_t controlledPID = kavroPID(*controlled);
    const pid_t controllerPID = kavroPID(*controller);
    ASSERT_GT(controlledPID, 0) << controlled->transcript();
    ASSERT_GT(controllerPID, 0) << controller->transcript();

    std::optional<WindowGeometry> window;
    connectWithAClick(*controller, *controlled, window);
    ASSERT_TRUE(window);

    // 3. "断开" from the Kavro menu (the bar is not shown while controlling): open the menu
    // by its title, then the keyboard: 关于, 显示主窗口, (连接 is disabled), 断开.
    size_t controllerFrom = mark(*controller);
    size_t controlledFrom = mark(*controlled);
    // The keys go to the menu once it is drawn below its title.
    const auto belowTitle = [&] {
        return grabScreenRegion(window->x + 4, window->y + 30, 100, 60, controllerScreen->display());
    };
    const auto closed = belowTitle();
    ASSERT_TRUE(closed);
    ASSERT_TRUE(clickAt(window->x + 22, window->y + 10, controllerScreen->display()));
    ASSERT_TRUE(waitFor(
        [&] {
            const auto now = belowTitle();
            return now && now->rgb != closed->rgb;
        },
        stepSeconds, 0.05))
        << "the menu did not open";
    ASSERT_TRUE(xdotool({"key", "Down", "Down", "Down", "Return"}, controllerScreen->display()));
    ASSERT_TRUE(controller->waitFor("disconnect action", stepSeconds, controllerFrom))
        << controller->transcript();
    ASSERT_TRUE(controller->waitFor("-> PEER_FOUND/NONE", stepSeconds, controllerFrom))
        << controller->transcript();
    ASSERT_TRUE(controlled->waitFor("-> PEER_FOUND/NONE", stepSeconds, controlledFrom))
        << controlled->transcript();
    const auto green = [&] { return connectButtonDistance(*window); };
    waitFor([&] { return green() <= 30; }, stepSeconds, 0.1);
    saveScreen(controllerScreen->display(), "e2e-controller-disconnected");
    EXPECT_LE(green(), 30) << "the Connect button did not come back";
    // The controlled screen has no status area to bring its window back by: it comes back by itself.
    EXPECT_TRUE(
        waitFor([&] { return findMainWindow(controlledScreen->display()).has_value(); }, stepSeconds, 0.1))
        << "the controlled window stayed hidden\n"
        << controlled->transcript();
    EXPECT_TRUE(logged(*controlled, "TRAY",
                       "main window presented reason=controlled-session-ended-no-status-area", stepSeconds,
                       controlledFrom))
        << controlled->transcript();

    // 4. A termination signal ends each process at once, with status 0.
    for (auto [process, pid] :
         {std::pair{controller.get(), controllerPID}, std::pair{controlled.get(), controlledPID}}) {
        ASSERT_EQ(::kill(pid, SIGTERM), 0);
        EXPECT_TRUE(
            process->waitFor("termination signal=15 action=immediate-exit-no-main-runloop", stepSeconds))
            << process->transcript();
    }
    EXPECT_EQ(controller->finish(20), 0) << controller->transcript();
    EXPECT_EQ(controlled->finish(20), 0) << controlled->transcript();
}

// Runs of the same move are one move: coalescing may or may not merge them.
std::vector<InputPacket> collapsedMoves(std::vector<InputPacket> records) {
    std::vector<InputPacket> out;
    for (const auto& r : records) {
        if (!out.empty() && r.rawType == 1 && out.back() == r) continue;
        out.push_back(r);
    }
    return out;
}

TEST_F(MainWindowEndToEndTest, KeysAndThePointerInTheWindowReachThePeerAsInputRecords) {
    InputSession session;
    connectReadyForInput(session);
    if (HasFatalFailure()) return;
    InputRecordServer& server = *session.server;
    const auto& [controller, window, top] = std::tie(session.controller, session.window, session.top);
    const int width = window->width;
    const int height = window->height - top;
    const auto remote = [&](int x, int y) {
        const auto [rx, ry] = remotePoint(*window, top, x, y);
        return InputPacket{1, rx, ry, 0, 0};
    };
    const auto x11 = [&](const std::vector<std::string>& arguments) {
        ASSERT_TRUE(xdotool(arguments, controllerScreen->display()));
    };
    const auto moveTo = [&](int x, int y) {
        x11({"mousemove", std::to_string(window->x + x), std::to_string(window->y + top + y)});
    };
    // The pointer still rests where Connect was, now on the picture: out of the window first,
    // then only what follows counts.
    const bool windowOnTheLeft = window->x + window->width / 2 < xvfbWidth / 2;
    x11({"mousemove", std::to_string(windowOnTheLeft ? xvfbWidth - 2 : 1), "1"});
    ASSERT_TRUE(server.waitQuiet());
    const size_t baseline = server.records().size();
    const auto after = [&] {
        auto records = server.records();
        records.erase(records.begin(), records.begin() + static_cast<std::ptrdiff_t>(baseline));
        return collapsedMoves(records);
    };
    const auto received = [&](size_t count) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(stepSeconds);
        while (after().size() < count && std::chrono::steady_clock::now() < deadline)
            server.waitForRecords(server.records().size() + 1, 0.05);
        server.waitQuiet(0.3);  // anything sent beyond the expected records shows too
        return after();
    };

    // Into the picture, right of the permission card that covers the top-left corner (the USB link
    // service is not installed here) and below the render-mode menu: the modifier state first
    // (NumLock on), then the position.
    const int ax = width * 3 / 4 + 3, ay = height / 3 + 5;
    moveTo(ax, ay);
    std::vector<InputPacket> expected = {{5, 0, 0, 3, 8}, remote(ax, ay)};
    ASSERT_EQ(received(expected.size()), expected);

    // Shift+A; Left and Right Control; Control+Alt+0, the window's own command, stays here.
    // X key codes: Shift 50, A 38, Control 37 and 105, Alt 64, 0 19.
    const std::vector<std::pair<unsigned, bool>> keys = {
        {50, true}, {38, true},  {38, false},  {50, false},                            // Shift+A
        {37, true}, {105, true}, {105, false}, {37, false},                            // both Controls
        {37, true}, {64, true},  {19, true},   {19, false}, {64, false}, {37, false},  // Control+Alt+0
    };
    for (const auto& [code, down] : keys) {
        ASSERT_TRUE(fakeKeyCode(controllerScreen->display(), code, down));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const std::vector<InputPacket> typed = {
        {4, 0x2A, 0, 0xA0, 1}, {4, 0x1E, 0, 0x41, 1}, {4, 0x1E, 0, 0x41, 0}, {4, 0x2A, 0, 0xA0, 0},
        {4, 0x1D, 0, 0xA2, 1}, {4, 0x1D, 0, 0xA3, 3}, {4, 0x1D, 0, 0xA3, 2}, {4, 0x1D, 0, 0xA2, 0},
        {4, 0x1D, 0, 0xA2, 1}, {4, 0x38, 0, 0xA4, 1}, {4, 0x38, 0, 0xA4, 0}, {4, 0x1D, 0, 0xA2, 0},
    };
    expected.insert(expected.end(), typed.begin(), typed.end());
    ASSERT_EQ(received(expected.size()), expected);
    // Shift's press as the peer reads it.
    const Bytes shiftDown = {0x52, 0x4B, 0x56, 0x4D, 0x04, 0, 0, 0, 0x2A, 0, 0, 0,
                             0x00, 0x00, 0,    0,    0xA0, 0, 0, 0, 0x01, 0, 0, 0};
    const Bytes sent = server.connectionBytes().at(0);
    EXPECT_NE(std::search(sent.begin(), sent.end(), shiftDown.begin(), shiftDown.end()), sent.end());

    // A wheel notch each way, then a left drag across the picture.
    x11({"click", "4"});
    x11({"click", "5"});
    const InputPacket at = remote(ax, ay);
    expected.push_back({3, at.x, at.y, 120, 0});
    expected.push_back({3, at.x, at.y, -120, 0});
    ASSERT_EQ(received(expected.size()), expected);
    const int bx = width * 3 / 4 - 7, by = height * 2 / 3 + 2;
    x11({"mousedown", "1"});
    moveTo(bx, by);
    x11({"mouseup", "1"});
    for (const auto& record :
         std::vector<InputPacket>{at, {2, 0, 0, 0, 1}, remote(bx, by), {2, 0, 0, 0, 0}}) {
        expected.push_back(record);
    }
    EXPECT_EQ(received(expected.size()), collapsedMoves(expected));
}

TEST_F(MainWindowEndToEndTest, AClickWhereThePermissionCardLiesReachesThePeerDuringTheSession) {
    // The USB link service is not installed here, so the card is up; during the session it is only its
    // heading, in the picture's top-left corner, and the picture keeps the clicks made on it.
    InputSession session;
    connectReadyForInput(session);
    if (HasFatalFailure()) return;
    InputRecordServer& server = *session.server;
    const auto& [controller, window, top] = std::tie(session.controller, session.window, session.top);
    saveScreen(controllerScreen->display(), "e2e-permission-card-during-session");
    // The card's heading darkens the red quadrant there.
    const int x = 18 + 40, y = 18 + 18;
    const auto shot = grabScreenRegion(window->x + x, window->y + top + y, 1, 1, controllerScreen->display());
    ASSERT_TRUE(shot);
    EXPECT_GT(difference(shot->pixel(0, 0), quadrantColour(0)), 60) << "no card over the picture there";

    // From outside the window onto that point, and a click: the peer gets the move, the press and the
    // release there.
    const bool windowOnTheLeft = window->x + window->width / 2 < xvfbWidth / 2;
    ASSERT_TRUE(movePointerTo(windowOnTheLeft ? xvfbWidth - 2 : 1, 1, controllerScreen->display()));
    ASSERT_TRUE(server.waitQuiet());
    const size_t baseline = server.records().size();
    ASSERT_TRUE(clickAt(window->x + x, window->y + top + y, controllerScreen->display()));
    const auto [remoteX, remoteY] = remotePoint(*window, top, x, y);
    const InputPacket press{2, 0, 0, 0, 1}, release{2, 0, 0, 0, 0}, move{1, remoteX, remoteY, 0, 0};
    const auto clicked = [&] {
        auto records = server.records();
        records.erase(records.begin(), records.begin() + static_cast<std::ptrdiff_t>(baseline));
        const auto pressed = std::find(records.begin(), records.end(), press);
        return pressed != records.end() && std::find(records.begin(), pressed, move) != pressed &&
               std::find(pressed, records.end(), release) != records.end();
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(stepSeconds);
    while (!clicked() && std::chrono::steady_clock::now() < deadline)
        server.waitForRecords(server.records().size() + 1, 0.1);
    EXPECT_TRUE(clicked()) << controller->transcript();
}

// Dark pixels (text) in a region of a screen.
int darkPixels(const std::string& display, int x, int y, int width, int height) {
    const auto shot = grabScreenRegion(x, y, width, height, display);
    if (!shot) return -1;
    int count = 0;
    for (int py = 0; py < height; ++py) {
        for (int px = 0; px < width; ++px) {
            const auto p = shot->pixel(px, py);
            count += p[0] < 96 && p[1] < 96 && p[2] < 96;
        }
    }
    return count;
}

TEST_F(MainWindowEndToEndTest, TypingAndClickingInTheWindowDriveTheControlledDesktop) {
    std::unique_ptr<ChildProcess> entryWindow;
    startTextEntry(entryWindow);
    if (HasFatalFailure()) return;
    ChildProcess& entry = *entryWindow;

    std::unique_ptr<ChildProcess> controlled, controller;
    std::optional<WindowGeometry> window;
    int top = 0;
    connectReadyToType(controlled, controller, window, top);
    if (HasFatalFailure()) return;

    // Out of the window first, then onto the text field's picture in the controller's window, and a
    // click.
    const bool windowOnTheLeft = window->x + window->width / 2 < xvfbWidth / 2;
    ASSERT_TRUE(movePointerTo(windowOnTheLeft ? xvfbWidth - 2 : 1, 1, controllerScreen->display()));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const int clickX = static_cast<int>((entryX + entryWidth / 3) * window->width / 1279.0);
    const int clickY = static_cast<int>((entryY + entryHeight / 2) * (window->height - top) / 719.0);
    const auto [remoteX, remoteY] = remotePoint(*window, top, clickX, clickY);
    ASSERT_TRUE(clickAt(window->x + clickX, window->y + top + clickY, controllerScreen->display()));

    // The click lands where it was made: the pointer of the controlled screen is there, and the text
    // field saw its press there.
    const std::string landed = "press " + std::to_string(remoteX) + "," + std::to_string(remoteY);
    EXPECT_TRUE(entry.waitFor(landed, stepSeconds)) << entry.transcript() << controlled->transcript();
    const auto location = xdotool({"getmouselocation", "--shell"}, controlledScreen->display());
    ASSERT_TRUE(location);
    EXPECT_NE(location->find("X=" + std::to_string(remoteX) + "\n"), std::string::npos) << *location;
    EXPECT_NE(location->find("Y=" + std::to_string(remoteY) + "\n"), std::string::npos) << *location;

    // Typing in the controller's window.
    const int before = darkPixels(controlledScreen->display(), entryX, entryY, entryWidth, entryHeight);
    typeHello();
    if (HasFatalFailure()) return;
    EXPECT_TRUE(entry.waitFor("text=Hello", stepSeconds)) << entry.transcript() << controlled->transcript();
    // And a person looking at the controlled screen sees it: the field holds dark letters now.
    int after = 0;
    for (int i = 0; i < 50; ++i) {
        after = darkPixels(controlledScreen->display(), entryX, entryY, entryWidth, entryHeight);
        if (after > before + 400) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    saveScreen(controlledScreen->display(), "e2e-controlled-typed");
    EXPECT_GT(after, before + 400) << "before=" << before;
    // What was typed never reached either log.
    for (const auto& line : controlled->lines()) {
        EXPECT_EQ(line.text.find("vk=0x"), std::string::npos) << line.text;
    }
    entry.finish();
}

// Turns the X screen saver of a display on ("activate") or off ("reset") now.
bool screenSaver(const XvfbDisplay& screen, const char* action) {
    ProcessOptions options;
    options.environment = {"DISPLAY=" + screen.display(), "PATH=/usr/bin:/bin"};
    return runProcess({"xset", "s", action}, options).succeeded();
}

// The lines of one side, from `from` on (once connected), that show its session ending or another
// one beginning.
std::vector<std::string> sessionBreaks(ChildProcess& side, size_t from) {
    std::vector<std::string> found;
    const auto lines = side.lines();
    for (size_t i = from; i < lines.size(); ++i) {
        for (const char* sign : {"session CONNECTED_", "session_serial=2", "E2E STATE "}) {
            if (lines[i].text.find(sign) != std::string::npos) found.push_back(lines[i].text);
        }
    }
    return found;
}

// After the delayed restart of a wake, discovery has found the peer again.
void expectPeerFoundAfterTheDelayedRestart(ChildProcess& side, size_t from) {
    constexpr double seconds = 30;
    ASSERT_TRUE(
        logged(side, "DISCOVERY", "restart requested reason=delayed resume network refresh", seconds, from))
        << side.transcript();
    const auto lines = side.lines();
    size_t restart = from;
    while (restart < lines.size() &&
           lines[restart].text.find("reason=delayed resume network refresh") == std::string::npos) {
        ++restart;
    }
    EXPECT_TRUE(side.waitFor("peers=1 [", seconds, restart)) << side.transcript();
}

// Nobody is at the controlled machine and its screen saver is on when the session begins; the
// controller's click on a text field there wakes it, and the text typed right after the click
// arrives whole. Waking restarts discovery on that side, which finds the same link interface and
// keeps the session, at once and at the delayed restart after it: one session throughout.
TEST_F(MainWindowEndToEndTest, WakingTheControlledScreenSaverKeepsTheSessionAndWhatIsTypedAfterIt) {
    std::unique_ptr<ChildProcess> entryWindow;
    startTextEntry(entryWindow);
    if (HasFatalFailure()) return;
    ChildProcess& entry = *entryWindow;
    ASSERT_TRUE(screenSaver(*controlledScreen, "activate"));

    std::unique_ptr<ChildProcess> controlled, controller;
    std::optional<WindowGeometry> window;
    int top = 0;
    connectReadyToType(controlled, controller, window, top);
    if (HasFatalFailure()) return;
    const size_t controlledFrom = mark(*controlled);
    const size_t controllerConnected = mark(*controller);

    const bool windowOnTheLeft = window->x + window->width / 2 < xvfbWidth / 2;
    ASSERT_TRUE(movePointerTo(windowOnTheLeft ? xvfbWidth - 2 : 1, 1, controllerScreen->display()));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const int clickX = static_cast<int>((entryX + entryWidth / 3) * window->width / 1279.0);
    const int clickY = static_cast<int>((entryY + entryHeight / 2) * (window->height - top) / 719.0);
    ASSERT_TRUE(clickAt(window->x + clickX, window->y + top + clickY, controllerScreen->display()));
    // Typed at once, while the controlled side wakes.
    typeHello();
    if (HasFatalFailure()) return;
    EXPECT_TRUE(entry.waitFor("text=Hello", stepSeconds)) << entry.transcript() << controlled->transcript();

    // The click woke the controlled screen, and both of the wake's discovery restarts have run.
    EXPECT_TRUE(logged(*controlled, "DISCOVERY", "restart requested reason=screens did wake", stepSeconds,
                       controlledFrom));
    expectPeerFoundAfterTheDelayedRestart(*controlled, controlledFrom);
    EXPECT_EQ(sessionBreaks(*controller, controllerConnected), std::vector<std::string>{})
        << controller->transcript();
    EXPECT_EQ(sessionBreaks(*controlled, controlledFrom), std::vector<std::string>{})
        << controlled->transcript();
    entry.finish();
    endPeers(controller, controlled);
}

// The controller's screen saver is on when the session begins there (connected without a hand on
// that machine: the test's controller takes its main button from standard input); a person moving
// the controller's mouse wakes it. Waking restarts discovery on the controller, which finds the
// same link interface and keeps the session: the click and the keys sent after it reach the
// controlled side's text field, in the one session.
TEST_F(MainWindowEndToEndTest, WakingTheControllerScreenSaverKeepsTheSession) {
    std::unique_ptr<ChildProcess> entryWindow;
    startTextEntry(entryWindow);
    if (HasFatalFailure()) return;
    ChildProcess& entry = *entryWindow;
    auto controlled = startKavro(links->peerName(), *controlledScreen);
    auto controller = links->spawn(links->localName(), {"env", "DISPLAY=" + controllerScreen->display(),
                                                        "KAVRO_DIAGNOSTIC_MODE=1", KAVRO_REMOTE_CONTROLLER});
    ASSERT_TRUE(controller->waitFor("E2E STATE PEER_FOUND NONE", startSeconds)) << controller->transcript();
    ASSERT_TRUE(screenSaver(*controllerScreen, "activate"));
    controller->send("press");
    ASSERT_TRUE(controller->waitFor("E2E STATE CONNECTED_CONTROLLER CONTROLLER", stepSeconds))
        << controller->transcript();
    ASSERT_TRUE(controlled->waitFor("-> CONNECTED_CONTROLLED/CONTROLLED", stepSeconds))
        << controlled->transcript();
    const size_t controllerFrom = mark(*controller);
    const size_t controlledConnected = mark(*controlled);

    ASSERT_TRUE(fakeMotion(controllerScreen->display(), 20, 20));
    ASSERT_TRUE(logged(*controller, "DISCOVERY", "restart requested reason=screens did wake", stepSeconds,
                       controllerFrom))
        << controller->transcript();
    // The text field's middle, in the peer's pixels, then "hello" (key table codes).
    const auto send = [&](const std::string& command) {
        for (int attempt = 0; attempt < 50; ++attempt) {
            const size_t from = mark(*controller);
            controller->send(command);
            const auto answer = controller->waitFor("E2E INPUT", stepSeconds, from);
            ASSERT_TRUE(answer) << controller->transcript();
            if (answer->text.find("E2E INPUT 1") != std::string::npos) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        FAIL() << command << " was never sent\n" << controller->transcript();
    };
    send("click " + std::to_string(entryX + entryWidth / 3) + " " + std::to_string(entryY + entryHeight / 2));
    for (int code : {4, 14, 37, 37, 31}) send("key " + std::to_string(code));
    EXPECT_TRUE(entry.waitFor("text=hello", stepSeconds)) << entry.transcript() << controlled->transcript();
    expectPeerFoundAfterTheDelayedRestart(*controller, controllerFrom);
    EXPECT_EQ(sessionBreaks(*controller, controllerFrom), std::vector<std::string>{})
        << controller->transcript();
    EXPECT_EQ(sessionBreaks(*controlled, controlledConnected), std::vector<std::string>{})
        << controlled->transcript();
    controller->send("quit");
    EXPECT_EQ(controller->finish(20), 0) << controller->transcript();
    entry.finish();
    ASSERT_EQ(::kill(kavroPID(*controlled), SIGTERM), 0);
    EXPECT_EQ(controlled->finish(20), 0) << controlled->transcript();
}

}  // namespace
}  // namespace kavro::test
