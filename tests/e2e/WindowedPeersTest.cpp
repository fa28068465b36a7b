#include "WindowedPeersTest.h"

#include <signal.h>

#include <QImage>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <thread>

#include "base/ProcessRunner.h"
#include "support/TemporaryDirectory.h"
#include "support/VideoTestFrames.h"
#include "support/x11/RootPainter.h"
#include "support/x11/XvfbDesk.h"
#include "ui/MainButtonState.h"
#include "ui/ScreenGrab.h"

namespace kavro::test {

namespace {

const std::string kavroPath = KAVRO_EXECUTABLE;

}  // namespace

std::optional<WindowGeometry> findMainWindow(const std::string& display) {
    const auto output = xdotool(
        {"search", "--onlyvisible", "--name", "^Kavro  20260825", "getwindowgeometry", "--shell", "%@"},
        display);
    if (!output) return std::nullopt;
    std::optional<WindowGeometry> found;
    WindowGeometry current;
    std::smatch match;
    std::string text = *output;
    static const std::regex field("(X|Y|WIDTH|HEIGHT)=(-?[0-9]+)");
    while (std::regex_search(text, match, field)) {
        const int value = std::stoi(match[2]);
        if (match[1] == "X") current.x = value;
        if (match[1] == "Y") current.y = value;
        if (match[1] == "WIDTH") current.width = value;
        if (match[1] == "HEIGHT") {
            current.height = value;
            if (current.width >= 640 && current.height >= 360) found = current;
        }
        text = match.suffix();
    }
    return found;
}

void saveScreen(const std::string& display, const std::string& name) {
    const char* folder = std::getenv("KAVRO_TEST_ARTIFACTS");
    if (!folder || !*folder) return;
    const auto shot = grabScreenRegion(0, 0, xvfbWidth, xvfbHeight, display);
    if (!shot) return;
    QImage(shot->rgb.data(), shot->width, shot->height, shot->width * 3, QImage::Format_RGB888)
        .save(QString::fromStdString(std::string(folder) + "/" + name + ".png"));
}

int difference(std::array<int, 3> rgb, std::array<uint8_t, 4> bgra) {
    return std::max({std::abs(rgb[0] - bgra[2]), std::abs(rgb[1] - bgra[1]), std::abs(rgb[2] - bgra[0])});
}

void WindowedPeersTest::SetUp() {
    controlledScreen = std::make_unique<XvfbDisplay>(XvfbDisplay::Options{xvfbWidth, xvfbHeight});
    KAVRO_REQUIRE_XVFB(*controlledScreen);
    {
        RootPainter painter;
        ASSERT_TRUE(painter.isOpen());
        painter.paintQuadrantBackground();
    }
    controllerScreen = std::make_unique<XvfbDisplay>(controllerScreenOptions());
    KAVRO_REQUIRE_XVFB(*controllerScreen);
    if (!xdotool({"version"})) GTEST_SKIP() << "xdotool is missing";
    std::string reason;
    links = NetworkNamespacePair::create(reason);
    if (!links) GTEST_SKIP() << reason;
}

std::unique_ptr<ChildProcess> WindowedPeersTest::startKavro(const std::string& space,
                                                            const XvfbDisplay& screen,
                                                            const std::vector<std::string>& environment) {
    std::vector<std::string> arguments = {"env", "DISPLAY=" + screen.display(), "KAVRO_DIAGNOSTIC_MODE=1"};
    arguments.insert(arguments.end(), environment.begin(), environment.end());
    arguments.push_back(kavroPath);
    return links->spawn(space, arguments);
}

pid_t WindowedPeersTest::kavroPID(ChildProcess& process) {
    auto line = process.waitFor("primary UI lock acquired pid=", startSeconds);
    if (!line) return -1;
    std::smatch match;
    std::regex_search(line->text, match, std::regex("pid=([0-9]+)"));
    return match.empty() ? -1 : std::stoi(match[1]);
}

std::vector<int> WindowedPeersTest::quadrantDifferences(const WindowGeometry& window) {
    const int top = 40;  // below the menu bar
    const auto shot =
        grabScreenRegion(window.x, window.y, window.width, window.height, controllerScreen->display());
    if (!shot) return {};
    std::vector<int> result;
    for (int quadrant = 0; quadrant < 4; ++quadrant) {
        // The permission card (the USB link service is not installed here) covers the top-left
        // corner from 18 points in: that quadrant is read left of it.
        const int x = quadrant == 0 ? 8 : window.width * (quadrant % 2 ? 3 : 1) / 4;
        const int y = top + (window.height - top) * (quadrant / 2 ? 8 : 2) / 10;
        result.push_back(difference(shot->pixel(x, y), quadrantColour(quadrant)));
    }
    return result;
}

int WindowedPeersTest::connectButtonDistance(const WindowGeometry& window) {
    const double scale = connectBarScale(xvfbHeight);
    const int buttonY = window.height - int(30 * scale + 32 * scale);
    const auto shot =
        grabScreenRegion(window.x, window.y, window.width, window.height, controllerScreen->display());
    if (!shot) return 255;
    const auto fill = fillComponents(MainButtonState::connect);
    const auto p = shot->pixel(window.width / 2 - int(100 * scale), buttonY);
    return std::max({std::abs(p[0] - int(fill.red * 255)), std::abs(p[1] - int(fill.green * 255)),
                     std::abs(p[2] - int(fill.blue * 255))});
}

void WindowedPeersTest::pressConnect(ChildProcess& controller, ChildProcess* controlledWindow,
                                     std::optional<WindowGeometry>& result) {
    // Both windows are up and the controller has found its peer.
    ASSERT_TRUE(controller.waitFor("main window presented reason=manual-launch", startSeconds))
        << controller.transcript();
    ASSERT_TRUE(
        controller.waitFor("inventory interface=kvlink0 10.77.0.1/255.255.255.0 peers=1", startSeconds))
        << controller.transcript();
    if (controlledWindow) {
        ASSERT_TRUE(controlledWindow->waitFor("main window presented reason=manual-launch", startSeconds))
            << controlledWindow->transcript();
    }
    std::optional<WindowGeometry> window;
    waitFor(
        [&] {
            window = findMainWindow(controllerScreen->display());
            return window.has_value();
        },
        stepSeconds, 0.1);
    ASSERT_TRUE(window) << "no main window on " << controllerScreen->display();

    // The connect bar shows "Connect" (green) at the bottom centre.
    const double scale = connectBarScale(xvfbHeight);
    const int buttonX = window->x + window->width / 2;
    const int buttonY = window->y + window->height - int(30 * scale + 32 * scale);
    const auto green = [&] { return connectButtonDistance(*window); };
    waitFor([&] { return green() <= 30; }, stepSeconds, 0.1);
    saveScreen(controllerScreen->display(), "e2e-controller-peer-found");
    ASSERT_LE(green(), 30) << "no Connect button at " << buttonX << "," << buttonY << " in the window at "
                           << window->x << "," << window->y << " " << window->width << "x" << window->height;

    const size_t controllerFrom = mark(controller);
    ASSERT_TRUE(clickAt(buttonX, buttonY, controllerScreen->display()));
    ASSERT_TRUE(controller.waitFor("main button pressed session=PEER_FOUND", stepSeconds, controllerFrom))
        << controller.transcript();
    result = window;
}

void WindowedPeersTest::connectWithAClick(ChildProcess& controller, ChildProcess& controlled,
                                          std::optional<WindowGeometry>& result, bool controlledMayResume) {
    // 1. One click connects.
    size_t controllerFrom = mark(controller);
    size_t controlledFrom = mark(controlled);
    std::optional<WindowGeometry> window;
    pressConnect(controller, &controlled, window);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(controller.waitFor("-> CONNECTED_CONTROLLER/CONTROLLER", stepSeconds, controllerFrom))
        << controller.transcript();
    const auto resumed = [&] {
        return controlledMayResume &&
               controlled.waitFor("duplicate CONTROL_REQUEST resynchronized", 0, controlledFrom);
    };
    for (int i = 0; i < stepSeconds * 10 && !resumed(); ++i) {
        if (controlled.waitFor("-> CONNECTED_CONTROLLED/CONTROLLED", 0.1, controlledFrom)) break;
    }
    if (!resumed()) {
        ASSERT_TRUE(controlled.waitFor("-> CONNECTED_CONTROLLED/CONTROLLED", 0, controlledFrom))
            << controlled.transcript();
        // This machine is now controlled: its window leaves the screen it shares.
        ASSERT_TRUE(controlled.waitFor("main window hidden-to-background reason=remote-controller-connected",
                                       stepSeconds, controlledFrom))
            << controlled.transcript();
    }

    // 2. The controller's window shows the four quadrants of the peer's screen.
    std::vector<int> differences;
    waitFor(
        [&] {
            differences = quadrantDifferences(*window);
            return !differences.empty() && *std::max_element(differences.begin(), differences.end()) <= 16;
        },
        stepSeconds, 0.1);
    saveScreen(controllerScreen->display(), "e2e-controller-connected");
    saveScreen(controlledScreen->display(), "e2e-controlled-connected");
    ASSERT_EQ(differences.size(), 4u);
    for (int quadrant = 0; quadrant < 4; ++quadrant) {
        EXPECT_LE(differences[quadrant], 16) << "quadrant " << quadrant;
    }

    result = window;
}

std::string fileDigest(const std::string& path) {
    ProcessOptions options;
    options.timeoutSeconds = 300;
    const ProcessResult result = runProcess({"sha256sum", "--", path}, options);
    EXPECT_TRUE(result.succeeded()) << result.standardError;
    return result.standardOutput.substr(0, 64);
}

bool logged(ChildProcess& process, const std::string& tag, const std::string& message, double timeoutSeconds,
            size_t from) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
    for (;;) {
        for (const char* thread : {"main", "bg"}) {
            if (process.waitFor("[" + tag + "] [" + thread + "] " + message, 0, from)) return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::unique_ptr<ChildProcess> WindowedPeersTest::startWithHome(const std::string& space,
                                                               const XvfbDisplay& screen,
                                                               const TemporaryDirectory& home) {
    return startKavro(space, screen,
                      {"HOME=" + home.path(), "XDG_CONFIG_HOME=" + home.file(".config"),
                       "DBUS_SESSION_BUS_ADDRESS=disabled:"});
}

void WindowedPeersTest::endPeers(std::unique_ptr<ChildProcess>& controller,
                                 std::unique_ptr<ChildProcess>& controlled) {
    for (auto* process : {&controller, &controlled}) {
        if (!*process) continue;
        if (const pid_t pid = kavroPID(**process); pid > 0) ::kill(pid, SIGTERM);
        (*process)->finish(20);
        if (HasFailure()) {
            const std::string text = (*process)->transcript();
            std::printf("--- %s, its last lines:\n%s\n", process == &controller ? "controller" : "controlled",
                        text.substr(text.size() > 30000 ? text.size() - 30000 : 0).c_str());
        }
    }
}

}  // namespace kavro::test
