// The controller's window on a Wayland-only GNOME desktop (mutter --no-x11,
// started once for this executable), used as a person uses it: the desk's
// eyes are the compositor's screen cast, its hands mutter's own pointer and
// keyboard. The peer is a headless kavro on a private Xvfb showing four
// quadrant colours, in the other network namespace; the test taps its input
// port and keeps every record the controller sends there.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>
#include <tuple>

#include "base/ProcessRunner.h"
#include "support/ChildProcess.h"
#include "support/GnomeDesk.h"
#include "support/HeadlessGnomeSession.h"
#include "support/TemporaryDirectory.h"
#include "support/VideoTestFrames.h"
#include "support/net/InputRecordServer.h"
#include "support/net/NetworkNamespace.h"
#include "support/x11/RootPainter.h"
#include "support/x11/XvfbDisplay.h"

namespace kavro::test {
namespace {

constexpr double stepSeconds = 60;
constexpr double startSeconds = 120;
// The kernel's key codes the desk presses.
constexpr uint32_t evdevA = 30;
constexpr uint32_t evdevLeftMeta = 125;
constexpr uint32_t evdevUp = 103;
constexpr uint32_t evdevLeft = 105;
constexpr uint32_t evdevEscape = 1;
constexpr uint32_t evdev0 = 11;
constexpr uint32_t evdevLeftControl = 29;
constexpr uint32_t evdevLeftAlt = 56;

struct Box {
    int minX = 1 << 30, minY = 1 << 30, maxX = -1, maxY = -1;
    int count = 0;
    void add(int x, int y) {
        minX = std::min(minX, x), minY = std::min(minY, y);
        maxX = std::max(maxX, x), maxY = std::max(maxY, y);
        ++count;
    }
    int centreX() const { return (minX + maxX) / 2; }
    int centreY() const { return (minY + maxY) / 2; }
};

std::array<uint8_t, 4> pixel(const PixelBuffer& picture, int x, int y) {
    const uint8_t* p = picture.data() + size_t(y) * picture.pitch() + size_t(x) * 4;
    return {p[0], p[1], p[2], p[3]};
}

int difference(std::array<uint8_t, 4> a, std::array<uint8_t, 4> b) {
    return std::max({std::abs(a[0] - b[0]), std::abs(a[1] - b[1]), std::abs(a[2] - b[2])});
}

// A block of one colour: the rows holding a run of at least `minRun` matching pixels side by side,
// each row's longest such run (from column `fromX` on). Scattered matches (text, icons) elsewhere on
// the screen stay out.
Box solidBlock(const PixelBuffer& picture, const std::function<bool(std::array<uint8_t, 4>)>& matches,
               int minRun, int fromX = 0) {
    Box box;
    for (int y = 0; y < picture.height(); ++y) {
        int bestStart = 0, bestLength = 0;
        for (int x = fromX, start = fromX; x <= picture.width(); ++x) {
            if (x < picture.width() && matches(pixel(picture, x, y))) continue;
            if (x - start > bestLength) bestStart = start, bestLength = x - start;
            start = x + 1;
        }
        if (bestLength < minRun) continue;
        box.add(bestStart, y);
        box.add(bestStart + bestLength - 1, y);
        box.count += bestLength - 2;
    }
    return box;
}

// The connect button's green body ("Connect" at rest: from 55,158,108 down to 25,99,63), wider
// than the window's icon, which is green too.
Box connectButton(const PixelBuffer& picture) {
    return solidBlock(
        picture, [](std::array<uint8_t, 4> p) { return p[1] > 90 && p[1] > p[2] + 60 && p[1] > p[0] + 30; },
        100);
}

// Where the screen is black (the window's empty picture area), every fourth pixel.
Box blackArea(const PixelBuffer& picture) {
    Box box;
    for (int y = 0; y < picture.height(); y += 4) {
        for (int x = 0; x < picture.width(); x += 4) {
            if (difference(pixel(picture, x, y), {0, 0, 0, 255}) <= 2) box.add(x, y);
        }
    }
    return box;
}

// Where each of the peer's quadrant colours shows.
std::array<Box, 4> quadrants(const PixelBuffer& picture) {
    std::array<Box, 4> boxes;
    for (int y = 0; y < picture.height(); y += 2) {
        for (int x = 0; x < picture.width(); x += 2) {
            const auto p = pixel(picture, x, y);
            for (int q = 0; q < 4; ++q) {
                if (difference(p, quadrantColour(q)) <= 12) boxes[q].add(x, y);
            }
        }
    }
    return boxes;
}

// The window's menus and tool tips in its dark colour scheme, and the state panel's card (BGRA).
constexpr std::array<uint8_t, 4> menuBackground{32, 30, 30, 255};
constexpr std::array<uint8_t, 4> toolTipBackground{50, 48, 48, 255};
constexpr std::array<uint8_t, 4> panelBackground{29, 22, 18, 255};
constexpr std::array<uint8_t, 4> panelMutedText{178, 165, 155, 255};

int brightness(std::array<uint8_t, 4> p) {
    return std::max({p[0], p[1], p[2]});
}

// An open menu whose left edge is at or right of `fromX`.
Box menuFrom(const PixelBuffer& picture, int fromX) {
    return solidBlock(
        picture, [](std::array<uint8_t, 4> p) { return difference(p, menuBackground) <= 1; }, 60, fromX);
}

// The entries of an open menu as a person reads them: its lines of text from the top, each the box
// of the pixels brighter than the menu (separators are darker), with the brightest of them.
struct MenuLine {
    Box box;
    int brightest = 0;
};
std::vector<MenuLine> menuLines(const PixelBuffer& picture, const Box& menu) {
    std::vector<MenuLine> lines;
    bool inLine = false;
    for (int y = menu.minY; y <= menu.maxY; ++y) {
        bool ink = false;
        for (int x = menu.minX + 1; x < menu.maxX; ++x) {
            const auto p = pixel(picture, x, y);
            if (brightness(p) <= brightness(menuBackground) + 40) continue;
            if (!inLine) lines.emplace_back();
            inLine = ink = true;
            lines.back().box.add(x, y);
            lines.back().brightest = std::max(lines.back().brightest, brightness(p));
        }
        inLine = ink;
    }
    return lines;
}

// The titles of the window's menu bar, left to right: clusters of light text in the strip at the top
// of the window's black inside, apart by more than the space between two letters.
std::vector<Box> menuBarTitles(const PixelBuffer& picture, const Box& window) {
    std::vector<Box> titles;
    int lastInk = -100;
    for (int x = window.minX; x < std::min(window.minX + 400, picture.width()); ++x) {
        for (int y = std::max(window.minY - 2, 0); y < std::min(window.minY + 22, picture.height()); ++y) {
            if (brightness(pixel(picture, x, y)) < 150) continue;
            if (x - lastInk > 8) titles.emplace_back();
            titles.back().add(x, y);
            lastInk = x;
        }
    }
    return titles;
}

// A text file of `count` lines, each its number and `text`.
bool writeNumberedLines(const std::string& path, int count, const std::string& text) {
    FILE* out = std::fopen(path.c_str(), "wb");
    if (!out) return false;
    for (int i = 0; i < count; ++i) std::fprintf(out, "%d %s\n", i, text.c_str());
    return std::fclose(out) == 0;
}

// The desktop's scale for this run (CTest runs the pointer test again on a monitor at scale 2).
int desktopScale() {
    const char* value = std::getenv("KAVRO_TEST_GNOME_SCALE");
    return value && *value ? std::max(std::atoi(value), 1) : 1;
}

// Where the peer's picture shows on the screen, read along one row and one column of it: the
// picture's left and top edges and the device pixels where its quadrants meet (the first pixel
// nearer the next quadrant's colour). Shown pixel for pixel, the quadrants meet half the peer's
// width right of the left edge and half its height below the top.
struct PictureEdges {
    int left = -1, top = -1, middleX = -1, middleY = -1;
};
// Along a row (`across`) or a column of the screen: where quadrant `from` starts and the first pixel
// after it nearer quadrant `to`; -1 for either not found.
std::pair<int, int> edgeAndMiddle(const PixelBuffer& picture, bool across, int line, int from, int to) {
    std::pair<int, int> found{-1, -1};
    const int length = across ? picture.width() : picture.height();
    for (int i = 0; i < length; ++i) {
        const auto p = across ? pixel(picture, i, line) : pixel(picture, line, i);
        if (found.first < 0 && difference(p, quadrantColour(from)) <= 24) found.first = i;
        if (found.first >= 0 && difference(p, quadrantColour(to)) < difference(p, quadrantColour(from))) {
            found.second = i;
            break;
        }
    }
    return found;
}
PictureEdges pictureEdges(const PixelBuffer& picture, const std::array<Box, 4>& shown) {
    PictureEdges edges;
    // Along the bottom quadrants' last rows, below the permission card at the window's top left; down
    // a column of the right-hand quadrants, left of the render-mode button.
    std::tie(edges.left, edges.middleX) = edgeAndMiddle(picture, true, shown[2].maxY - 4, 2, 3);
    std::tie(edges.top, edges.middleY) =
        edgeAndMiddle(picture, false, (shown[1].minX + shown[1].centreX()) / 2, 1, 3);
    return edges;
}

class WaylandWindowTest : public testing::Test {
  protected:
    void SetUp() override {
        std::string reason;
        bool missing = false;
        HeadlessGnomeSession::Options options;
        options.x11 = false;
        options.pulse = false;
        options.scale = desktopScale();
        options.width *= options.scale;
        options.height *= options.scale;
        gnome = sharedGnomeSession(reason, &missing, options);
        if (!gnome && missing) GTEST_SKIP() << "no headless GNOME: " << reason;
        ASSERT_TRUE(gnome) << "the headless GNOME desktop did not start: " << reason;
        ASSERT_TRUE(gnome->x11Display().empty()) << "a Wayland-only desktop has no X server";
        peerScreen = std::make_unique<XvfbDisplay>(XvfbDisplay::Options{xvfbWidth, xvfbHeight});
        KAVRO_REQUIRE_XVFB(*peerScreen);
        {
            RootPainter painter;
            ASSERT_TRUE(painter.isOpen());
            painter.paintQuadrantBackground();
        }
        links = NetworkNamespacePair::create(reason);
        if (!links) GTEST_SKIP() << reason;
        desk = std::make_unique<GnomeDesk>(*gnome);
        ASSERT_TRUE(desk->isReady()) << desk->failure();
    }

    void TearDown() override {
        for (auto* process : {&controller, &controlled}) {
            if (!*process) continue;
            if (const pid_t pid = kavroPID(**process); pid > 0) ::kill(pid, SIGTERM);
            (*process)->finish(20);
        }
    }

    // The controller's window on the desktop under test (no X server there at all).
    void startController(const std::vector<std::string>& extra = {}) {
        std::vector<std::string> command = {"env", "-u", "DISPLAY"};
        for (const auto& entry : gnome->environment()) {
            if (entry.rfind("DISPLAY=", 0) != 0 && entry.rfind("XAUTHORITY=", 0) != 0)
                command.push_back(entry);
        }
        command.insert(command.end(), {"HOME=" + home.path(), "XDG_CONFIG_HOME=" + home.file(".config"),
                                       "KAVRO_DIAGNOSTIC_MODE=1"});
        command.insert(command.end(), extra.begin(), extra.end());
        command.push_back(KAVRO_EXECUTABLE);
        controller = links->spawn(links->localName(), command);
    }
    // The peer, on its own X screen, nothing of the Wayland desktop: headless, or with its window
    // where the test needs the desktop application (its capture of a drag started on its screen).
    void startControlled(bool windowed = false) {
        std::vector<std::string> command = {"env",
                                            "-u",
                                            "WAYLAND_DISPLAY",
                                            "-u",
                                            "XDG_SESSION_TYPE",
                                            "HOME=" + peerHome.path(),
                                            "XDG_CONFIG_HOME=" + peerHome.file(".config"),
                                            "DBUS_SESSION_BUS_ADDRESS=disabled:",
                                            "DISPLAY=" + peerScreen->display(),
                                            "KAVRO_DIAGNOSTIC_MODE=1"};
        if (!windowed) command.push_back("KAVRO_HEADLESS=1");
        command.push_back(KAVRO_EXECUTABLE);
        controlled = links->spawn(links->peerName(), command);
        if (!windowed) return;
        // Its window is taken off its screen, which the picture then shows whole.
        const auto xdotool = [&](const std::vector<std::string>& arguments) {
            std::vector<std::string> command = {"env", "DISPLAY=" + peerScreen->display(), "xdotool"};
            command.insert(command.end(), arguments.begin(), arguments.end());
            return runProcess(command);
        };
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(startSeconds);
        while (true) {
            const auto found = xdotool({"search", "--onlyvisible", "--name", "^Kavro  20260825"});
            if (found.succeeded() && !found.standardOutput.empty()) {
                std::istringstream ids(found.standardOutput);
                for (std::string id; ids >> id;) ASSERT_TRUE(xdotool({"windowunmap", id}).succeeded());
                return;
            }
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the peer shows no window\n"
                                                                  << controlled->transcript();
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    // A Wayland client of the desktop under test.
    std::unique_ptr<ChildProcess> startWaylandClient(const std::vector<std::string>& command) {
        std::vector<std::string> environment = {"QT_QPA_PLATFORM=wayland", "PATH=/usr/bin:/bin",
                                                "HOME=" + home.path(), "LANG=C.UTF-8"};
        for (const auto& entry : gnome->environment()) {
            if (entry.rfind("DISPLAY=", 0) != 0) environment.push_back(entry);
        }
        return std::make_unique<ChildProcess>(command, environment);
    }
    // The window up with its peer found, one click on Connect: the window shows the peer's four
    // quadrants, whose places on the screen end in `shown`.
    void connectWithAClick(std::array<Box, 4>& shown) {
        ASSERT_TRUE(controller->waitFor("window=wayland reason=WAYLAND_DISPLAY=wayland-0", startSeconds))
            << controller->transcript();
        ASSERT_TRUE(
            controller->waitFor("inventory interface=kvlink0 10.77.0.1/255.255.255.0 peers=1", startSeconds))
            << controller->transcript();
        ASSERT_TRUE(waitForScreen([&](const PixelBuffer& picture) { return blackArea(picture).count > 2000; },
                                  "wayland-window-opened"))
            << "no window\n"
            << controller->transcript();
        // The window as the compositor shows it: the connect bar's green button on a black area.
        Box button;
        const auto connectBarShown = [&](const PixelBuffer& picture) {
            button = connectButton(picture);
            if (button.count < 500) return false;
            // Black beside and above the bar: the window's empty picture area.
            const int y = std::max(button.minY - 60, 0);
            return difference(pixel(picture, button.centreX(), y), {0, 0, 0, 255}) <= 8 &&
                   difference(pixel(picture, std::max(button.minX - 30, 0), button.centreY()),
                              {0, 0, 0, 255}) <= 8;
        };
        // In the window's first size the permission card, which lists all this desktop has not
        // granted, leaves the bar clear.
        Box firstButton;
        const bool clearAtFirst = desk->waitForScreen(
                                      [&](const PixelBuffer& picture) {
                                          if (!connectBarShown(picture)) return false;
                                          firstButton = button;
                                          return true;
                                      },
                                      stepSeconds) != nullptr;
        saveScreen("wayland-window-first-size");
        EXPECT_TRUE(clearAtFirst) << "the permission card covers the connect bar";
        // Maximised, with room for the picture shown pixel for pixel.
        const bool connectShown = maximiseUntil([&](const PixelBuffer& picture) {
            return connectBarShown(picture) && button.maxY > firstButton.maxY + 50;
        });
        saveScreen("wayland-window-connect");
        ASSERT_TRUE(connectShown) << "no Connect button on black\n" << controller->transcript();

        // One click on it connects, and the window shows the peer's four quadrants.
        const size_t from = controller->lines().size();
        ASSERT_TRUE(desk->click(button.centreX(), button.centreY()));
        ASSERT_TRUE(controller->waitFor("-> CONNECTED_CONTROLLER/CONTROLLER", stepSeconds, from))
            << controller->transcript();
        const auto pictureShown = waitForScreen(
            [&](const PixelBuffer& picture) {
                shown = quadrants(picture);
                return std::all_of(shown.begin(), shown.end(), [](const Box& b) { return b.count > 2000; });
            },
            "wayland-window-connected");
        ASSERT_TRUE(pictureShown) << controller->transcript();
        // In the quadrants' places: top-left, top-right, bottom-left, bottom-right.
        EXPECT_LT(shown[0].centreX(), shown[1].centreX());
        EXPECT_LT(shown[0].centreY(), shown[2].centreY());
        EXPECT_LT(shown[2].centreX(), shown[3].centreX());
    }

    // A headless peer whose input port `inputLog` taps, connected with a click; the controller has
    // sent its hello and takes input.
    void connectReadyForInput(InputRecordServer& inputLog, std::array<Box, 4>& shown) {
        ASSERT_TRUE(inputLog.waitListening());
        startControlled();
        startController();
        ASSERT_NO_FATAL_FAILURE(connectWithAClick(shown));
        ASSERT_TRUE(inputLog.waitForRecords(1, stepSeconds)) << controller->transcript();  // the hello
        ASSERT_TRUE(controller->waitFor("ready generation=", stepSeconds)) << controller->transcript();
    }

    // The window maximised (the desktop's Super+Up) until the screen shows what `shown` looks for; a
    // picture that came before counts too.
    bool maximiseUntil(const std::function<bool(const PixelBuffer&)>& shown) {
        for (int attempt = 0; attempt < 10; ++attempt) {
            if (const auto newest = desk->screen(0); newest && shown(*newest)) return true;
            if (!desk->key(evdevLeftMeta, true) || !desk->tap(evdevUp) || !desk->key(evdevLeftMeta, false))
                return false;
            if (desk->waitForScreen(shown, 6)) return true;
        }
        return false;
    }

    static pid_t kavroPID(ChildProcess& process) {
        auto line = process.waitFor("primary UI lock acquired pid=", 0);
        if (!line) return -1;
        std::smatch match;
        std::regex_search(line->text, match, std::regex("pid=([0-9]+)"));
        return match.empty() ? -1 : std::stoi(match[1]);
    }
    // The first screen picture (from now on) that `matches`; saved for a person to look at.
    PixelBufferRef waitForScreen(const std::function<bool(const PixelBuffer&)>& matches,
                                 const std::string& name) {
        auto picture = desk->waitForScreen(matches, stepSeconds);
        saveScreen(name);
        return picture;
    }
    void saveScreen(const std::string& name) {
        if (const char* folder = std::getenv("KAVRO_TEST_ARTIFACTS"); folder && *folder)
            desk->savePicture(std::string(folder) + "/" + name + ".ppm");
    }

    HeadlessGnomeSession* gnome = nullptr;
    std::unique_ptr<XvfbDisplay> peerScreen;
    std::unique_ptr<NetworkNamespacePair> links;
    std::unique_ptr<GnomeDesk> desk;
    TemporaryDirectory home, peerHome;
    std::unique_ptr<ChildProcess> controller;
    std::unique_ptr<ChildProcess> controlled;
};

TEST_F(WaylandWindowTest, TheWindowIsAWaylandClientThatConnectsWithAClickShowsThePeerAndTypesIntoIt) {
    // What crosses to the peer's input port, seen in the peer's namespace (the peer keeps its port).
    InputRecordServer inputLog(*links, NetworkNamespacePair::peerAddress, 5000, InputRecordServer::Way::tap);
    std::array<Box, 4> shown;
    ASSERT_NO_FATAL_FAILURE(connectReadyForInput(inputLog, shown));

    // Onto the bottom-right quadrant of the picture (away from the permission card and the mode
    // menu), then a key: its press and release reach the peer's input log.
    const InputPacket keyDown{4, 0x1E, 0, 0x41, 1};
    const InputPacket keyUp{4, 0x1E, 0, 0x41, 0};
    const auto typed = [&] {
        const auto records = inputLog.records();
        const auto down = std::find(records.begin(), records.end(), keyDown);
        return down != records.end() && std::find(down, records.end(), keyUp) != records.end();
    };
    // The pointer's first arrival on the picture starts the capture; the desk moves again until a
    // move has arrived.
    for (int attempt = 0; attempt < 20 && !typed(); ++attempt) {
        ASSERT_TRUE(desk->moveTo(shown[3].centreX() + attempt % 3, shown[3].centreY()));
        const auto records = inputLog.records();
        if (std::none_of(records.begin(), records.end(),
                         [](const InputPacket& r) { return r.rawType == 1; })) {
            inputLog.waitForRecords(records.size() + 1, 1);
            continue;
        }
        ASSERT_TRUE(desk->tap(evdevA));
        inputLog.waitQuiet(0.5, 5);
    }
    EXPECT_TRUE(typed()) << controller->transcript();
}

TEST_F(WaylandWindowTest, ThePointerLandsOnThePeersPixelShownUnderIt) {
    // At the desktop's scale (1, and 2 in its own CTest run), in the 1:1 render mode: each device
    // pixel the compositor's pointer rests on reaches the peer as the peer's pixel shown there.
    InputRecordServer inputLog(*links, NetworkNamespacePair::peerAddress, 5000, InputRecordServer::Way::tap);
    std::array<Box, 4> shown;
    ASSERT_NO_FATAL_FAILURE(connectReadyForInput(inputLog, shown));

    // The render-mode button, white text at the picture's top right: its menu's first mode is 1:1.
    const int scale = gnome->options().scale;
    const auto stretched = desk->screen(0);
    ASSERT_TRUE(stretched);
    Box label;
    for (int y = shown[1].minY; y < std::min(shown[1].minY + 60 * scale, stretched->height()); ++y) {
        for (int x = shown[1].minX; x <= shown[1].maxX; ++x) {
            const auto p = pixel(*stretched, x, y);
            if (std::min({p[0], p[1], p[2]}) >= 235) label.add(x, y);
        }
    }
    ASSERT_GT(label.count, 20) << "no render-mode button";
    PictureEdges edges;
    const auto pixelForPixel = [&](const PixelBuffer& picture) {
        const auto boxes = quadrants(picture);
        if (!std::all_of(boxes.begin(), boxes.end(), [](const Box& b) { return b.count > 2000; }))
            return false;
        edges = pictureEdges(picture, boxes);
        return edges.middleX - edges.left == xvfbWidth / 2 && edges.middleY - edges.top == xvfbHeight / 2;
    };
    // The menu may open over the button: its entry is clicked, not reached with the keys from where
    // the pointer rests. Its lines from the top: the first section's title, then 1:1.
    bool oneToOne = false;
    for (int attempt = 0; attempt < 5 && !oneToOne; ++attempt) {
        ASSERT_TRUE(desk->click(label.centreX(), label.centreY()));
        std::vector<MenuLine> lines;
        const bool menuOpen = desk->waitForScreen(
                                  [&](const PixelBuffer& picture) {
                                      const Box menu = menuFrom(picture, 0);
                                      if (menu.count < 100 * 100) return false;
                                      lines = menuLines(picture, menu);
                                      return lines.size() >= 3;
                                  },
                                  10) != nullptr;
        saveScreen("wayland-pointer-mode-menu-" + std::to_string(scale));
        if (!menuOpen) continue;
        ASSERT_TRUE(desk->click(lines[1].box.centreX(), lines[1].box.centreY()));
        oneToOne = desk->waitForScreen(pixelForPixel, 10) != nullptr;
    }
    saveScreen("wayland-pointer-one-to-one-" + std::to_string(scale));
    ASSERT_TRUE(oneToOne) << "the picture is not shown pixel for pixel (edges " << edges.left << ","
                          << edges.top << ", quadrants meet at " << edges.middleX << "," << edges.middleY
                          << ")\n"
                          << controller->transcript();

    const auto lastMove = [&]() -> std::optional<InputPacket> {
        const auto records = inputLog.records();
        const auto move = std::find_if(records.rbegin(), records.rend(),
                                       [](const InputPacket& r) { return isMouseMove(r); });
        if (move == records.rend()) return std::nullopt;
        return *move;
    };
    // The pointer's first arrival on the picture starts the capture.
    const int centreX = edges.middleX, centreY = edges.middleY;
    for (int attempt = 0; attempt < 20 && !lastMove(); ++attempt) {
        ASSERT_TRUE(desk->moveTo(centreX + 40 + attempt % 3, centreY + 40));
        inputLog.waitForRecords(inputLog.records().size() + 1, 1);
    }
    ASSERT_TRUE(lastMove()) << "no move reached the peer\n" << controller->transcript();
    // Even and odd device pixels on both sides of where the quadrants meet, each a move from the last.
    for (const auto& [dx, dy] : std::vector<std::pair<int, int>>{{0, 0},
                                                                 {1, 0},
                                                                 {2, 0},
                                                                 {3, 0},
                                                                 {-1, 0},
                                                                 {-2, 0},
                                                                 {-3, 0},
                                                                 {0, 1},
                                                                 {0, 2},
                                                                 {0, 3},
                                                                 {0, -1},
                                                                 {0, -2},
                                                                 {1, 1},
                                                                 {-1, -1},
                                                                 {3, -3},
                                                                 {-2, 3},
                                                                 {5, 7}}) {
        const InputPacket expected{1, xvfbWidth / 2 + dx, xvfbHeight / 2 + dy, 0, 0};
        ASSERT_TRUE(desk->moveTo(centreX + dx, centreY + dy));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (lastMove() != expected && std::chrono::steady_clock::now() < deadline)
            inputLog.waitForRecords(inputLog.records().size() + 1, 0.1);
        const auto got = lastMove();
        EXPECT_EQ(got, expected) << "at scale " << scale << ", device pixel " << dx << "," << dy
                                 << " from where the quadrants meet reached the peer as "
                                 << (got ? std::to_string(got->x) + "," + std::to_string(got->y) : "nothing");
    }
}

TEST_F(WaylandWindowTest, FilesDroppedOnThePictureFromAWaylandClientArriveOnThePeer) {
    TemporaryDirectory source;
    ASSERT_TRUE(writeNumberedLines(source.file("notes one.txt"), 20000, "of a file dropped from Wayland"));
    startControlled();
    startController();
    std::array<Box, 4> shown;
    ASSERT_NO_FATAL_FAILURE(connectWithAClick(shown));
    ASSERT_TRUE(controller->waitFor("session start generation=", stepSeconds)) << controller->transcript();

    // A window that starts a file drag (text/uri-list) when pressed and moved: the compositor places it.
    auto dragSource =
        startWaylandClient({KAVRO_DRAG_SOURCE, "0", "0", "160", "160", source.file("notes one.txt")});
    ASSERT_TRUE(dragSource->waitFor("ready", stepSeconds)) << dragSource->transcript();
    Box sourceWindow;
    ASSERT_TRUE(waitForScreen(
        [&](const PixelBuffer& picture) {
            // The source's plain face, not the white text of Kavro's own window around it.
            sourceWindow = solidBlock(
                picture,
                [](std::array<uint8_t, 4> p) {
                    return difference(p, {250, 250, 250, 255}) <= 3;
                },
                100);
            return sourceWindow.count > 100 * 100;
        },
        "wayland-window-drag-source"))
        << dragSource->transcript();

    // Pressed on the source, carried in small steps onto the picture's bottom-left quadrant (away from
    // the source window), released there.
    const size_t from = controller->lines().size();
    const int fromX = sourceWindow.centreX(), fromY = sourceWindow.centreY();
    Box target = shown[2];
    if (target.centreX() > sourceWindow.minX - 10 && target.centreX() < sourceWindow.maxX + 10)
        target = shown[3];
    ASSERT_TRUE(desk->moveTo(fromX, fromY));
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    ASSERT_TRUE(desk->button(evdevLeftButton, true));
    for (int i = 1; i <= 30; ++i) {
        ASSERT_TRUE(desk->moveTo(fromX + (target.centreX() - fromX) * i / 30.0,
                                 fromY + (target.centreY() - fromY) * i / 30.0));
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(desk->button(evdevLeftButton, false));
    EXPECT_TRUE(dragSource->waitFor("drag finished", stepSeconds)) << dragSource->transcript();
    ASSERT_TRUE(
        controller->waitFor("prepare count=1 first=" + source.file("notes one.txt"), stepSeconds, from))
        << controller->transcript();

    // On the peer's desktop folder, byte for byte.
    std::string sent, arrived;
    const auto read = [](const std::string& path) {
        std::string text;
        if (FILE* in = std::fopen(path.c_str(), "rb")) {
            char buffer[65536];
            size_t n = 0;
            while ((n = std::fread(buffer, 1, sizeof buffer, in)) > 0) text.append(buffer, n);
            std::fclose(in);
        }
        return text;
    };
    sent = read(source.file("notes one.txt"));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(stepSeconds);
    while ((arrived = read(peerHome.file("Desktop/notes one.txt"))) != sent &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(arrived.size(), sent.size()) << controlled->transcript();
    EXPECT_TRUE(arrived == sent);
    dragSource->finish(2);
}

TEST_F(WaylandWindowTest, FilesDraggedOutOfThePictureArriveHere) {
    TemporaryDirectory source;
    ASSERT_TRUE(writeNumberedLines(source.file("report.txt"), 5000, "dragged out of the picture"));
    ASSERT_NO_FATAL_FAILURE(startControlled(true));
    startController();
    std::array<Box, 4> shown;
    ASSERT_NO_FATAL_FAILURE(connectWithAClick(shown));
    ASSERT_TRUE(controller->waitFor("ready generation=", stepSeconds)) << controller->transcript();
    // The window on the screen's left half (the desktop's Super+Left), the desktop beside it.
    const int screenWidth = gnome->options().width;
    bool tiled = false;
    for (int attempt = 0; attempt < 5 && !tiled; ++attempt) {
        ASSERT_TRUE(desk->key(evdevLeftMeta, true));
        ASSERT_TRUE(desk->tap(evdevLeft));
        ASSERT_TRUE(desk->key(evdevLeftMeta, false));
        tiled = desk->waitForScreen(
                    [&](const PixelBuffer& picture) {
                        shown = quadrants(picture);
                        return std::all_of(shown.begin(), shown.end(),
                                           [](const Box& b) { return b.count > 1000; }) &&
                               shown[1].maxX < screenWidth * 6 / 10;
                    },
                    6) != nullptr;
    }
    saveScreen("wayland-window-left-half");
    ASSERT_TRUE(tiled) << "the window stayed over the whole screen";
    // On the peer's screen, a drag source over the left half of its quadrants.
    ChildProcess peerSource(
        {KAVRO_DRAG_SOURCE, "0", "0", std::to_string(xvfbWidth / 2), std::to_string(xvfbHeight),
         source.file("report.txt")},
        {"DISPLAY=" + peerScreen->display(), "QT_QPA_PLATFORM=xcb", "PATH=/usr/bin:/bin"});
    ASSERT_TRUE(peerSource.waitFor("ready", stepSeconds));

    // Pressed on the source's picture (the bottom-right quadrant's colour shows right of it), dragged a
    // little on the peer, then out of the window onto the desktop and released there.
    const size_t from = controller->lines().size();
    const int pressX = shown[3].minX - (shown[3].maxX - shown[3].minX) / 2, pressY = shown[3].centreY();
    const auto moveInSteps = [&](int x0, int y0, int x1, int y1, int steps) {
        for (int i = 1; i <= steps; ++i) {
            ASSERT_TRUE(desk->moveTo(x0 + (x1 - x0) * i / double(steps), y0 + (y1 - y0) * i / double(steps)));
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        }
    };
    ASSERT_TRUE(desk->moveTo(pressX, pressY));
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    ASSERT_TRUE(desk->button(evdevLeftButton, true));
    ASSERT_NO_FATAL_FAILURE(moveInSteps(pressX, pressY, pressX + 60, pressY - 10, 20));
    ASSERT_TRUE(peerSource.waitFor("drag started", stepSeconds)) << controlled->transcript();
    ASSERT_TRUE(controller->waitFor("metadata id=7200001", stepSeconds, from))
        << controller->transcript() << "\n--- the peer\n"
        << controlled->transcript() << "\n--- the peer's drag source\n"
        << peerSource.transcript();
    // Well right of the window, on the desktop.
    const int outsideX = shown[1].maxX + 200;
    ASSERT_LT(outsideX, screenWidth - 10);
    ASSERT_NO_FATAL_FAILURE(moveInSteps(pressX + 60, pressY - 10, outsideX, pressY - 10, 30));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(desk->button(evdevLeftButton, false));
    EXPECT_TRUE(controller->waitFor("trigger id=7200001", stepSeconds, from)) << controller->transcript();
    const std::string arrived = home.file("Desktop/report.txt");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(stepSeconds);
    while (!std::filesystem::exists(arrived) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(std::filesystem::exists(arrived)) << controller->transcript();
    peerSource.finish(2);
}

// Without a pointer outside its window on a Wayland desktop, the virtual screen cannot work: the
// menu a person opens for it (the tray's menu, in the window's menu bar where the desktop has no
// status area) shows its sides greyed out beside the enabled video qualities, a side's tool tip says
// why, and the state panel's SCREEN row says so too.
TEST_F(WaylandWindowTest, TheVirtualScreenIsGreyedOutWithItsReason) {
    startController();
    ASSERT_TRUE(controller->waitFor("window=wayland reason=WAYLAND_DISPLAY=wayland-0", startSeconds))
        << controller->transcript();
    ASSERT_TRUE(waitForScreen([&](const PixelBuffer& picture) { return blackArea(picture).count > 2000; },
                              "wayland-menu-window-opened"))
        << "no window\n"
        << controller->transcript();
    // Maximised (the desktop's Super+Up), with room for the menus and the state panel.
    const int screenWidth = gnome->options().width;
    Box window;
    const auto maximised = [&](const PixelBuffer& picture) {
        window = blackArea(picture);
        return window.maxX - window.minX > screenWidth * 9 / 10;
    };
    const bool isMaximised = maximiseUntil(maximised);
    saveScreen("wayland-menu-maximised");
    ASSERT_TRUE(isMaximised) << "the window stayed small";

    // The menu bar's second title ("Kavro", then the settings menu), clicked: the menu opens under it.
    std::vector<Box> titles;
    ASSERT_TRUE(desk->waitForScreen(
        [&](const PixelBuffer& picture) {
            return maximised(picture) && (titles = menuBarTitles(picture, window)).size() >= 2;
        },
        stepSeconds))
        << "no menu bar titles";
    const Box title = titles[1];
    ASSERT_TRUE(desk->click(title.centreX(), title.centreY()));
    Box menu;
    std::vector<MenuLine> entries;
    ASSERT_TRUE(waitForScreen(
        [&](const PixelBuffer& picture) {
            menu = menuFrom(picture, std::max(title.minX - 20, 0));
            if (menu.count < 100 * 100 || menu.minY < title.maxY) return false;
            entries = menuLines(picture, menu);
            return entries.size() >= 4;
        },
        "wayland-menu-open"))
        << "the settings menu did not open\n"
        << controller->transcript();

    // Its third entry, Virtual Screen, and the fourth, Video Quality, each open their sides under the
    // pointer: the submenu beside the menu at the entry's height, with as many lines as it has entries.
    const auto openSubmenu = [&](const MenuLine& entry, size_t count, const std::string& name) {
        Box submenu;
        std::vector<MenuLine> lines;
        const auto shown = [&](const PixelBuffer& picture) {
            submenu = menuFrom(picture, menu.maxX + 1);
            if (submenu.maxX - submenu.minX < 60 || submenu.maxY - submenu.minY < 30 ||
                std::abs(submenu.minY - entry.box.minY) > 40)
                return false;
            lines = menuLines(picture, submenu);
            return lines.size() == count;
        };
        bool opened = false;
        for (int attempt = 0; attempt < 10 && !opened; ++attempt) {
            EXPECT_TRUE(desk->moveTo(menu.centreX() + attempt % 3, entry.box.centreY()));
            opened = desk->waitForScreen(shown, 6) != nullptr;
        }
        saveScreen(name);
        EXPECT_TRUE(opened) << name << ": no submenu of " << count << " entries";
        return std::make_pair(submenu, lines);
    };
    const auto [qualityMenu, qualities] = openSubmenu(entries[3], 2, "wayland-menu-video-quality");
    ASSERT_EQ(qualities.size(), 2u);
    const auto [screenMenu, sides] = openSubmenu(entries[2], 5, "wayland-menu-virtual-screen");
    ASSERT_EQ(sides.size(), 5u);
    // Greyed: each side's text well darker than the dimmer of the two enabled qualities.
    const int enabled = std::min(qualities[0].brightest, qualities[1].brightest);
    EXPECT_GE(enabled, 200);
    for (size_t i = 0; i < sides.size(); ++i) {
        EXPECT_LE(sides[i].brightest, enabled - 60)
            << "virtual screen entry " << i << " is not greyed out (its brightest text " << sides[i].brightest
            << ", an enabled entry's " << enabled << ")";
    }

    // The pointer along the Off entry into the submenu, then down to Left, resting there: the tool tip
    // comes up under it, a whole sentence wide. No tool tip before.
    const auto toolTip = [](const PixelBuffer& picture) {
        return solidBlock(
            picture, [](std::array<uint8_t, 4> p) { return difference(p, toolTipBackground) <= 1; }, 200);
    };
    ASSERT_LT(toolTip(*desk->screen(0)).count, 200 * 8) << "a tool tip before the pointer rests on a side";
    const int sideX = screenMenu.minX + 30;
    ASSERT_TRUE(desk->moveTo(sideX, sides[0].box.centreY()));
    Box tip;
    bool tipShown = false;
    for (int attempt = 0; attempt < 15 && !tipShown; ++attempt) {
        ASSERT_TRUE(desk->moveTo(sideX + attempt % 2, sides[1].box.centreY()));
        tipShown = desk->waitForScreen(
                       [&](const PixelBuffer& picture) {
                           tip = toolTip(picture);
                           return tip.count > 200 * 8;
                       },
                       4) != nullptr;
    }
    saveScreen("wayland-menu-tool-tip");
    ASSERT_TRUE(tipShown) << "no tool tip on a greyed-out side";
    EXPECT_GT(tip.minY, sides[1].box.minY);
    EXPECT_LT(tip.minY, sides[1].box.maxY + 60);
    EXPECT_GT(tip.maxX - tip.minX, 250) << "the tool tip is no sentence";

    // The menus closed (Escape), the state panel shown (Control+Alt+0, which also hides it: a slow
    // screen is given time before the keys go again): its card at the top right.
    bool closed = false;
    for (int attempt = 0; attempt < 6 && !closed; ++attempt) {
        ASSERT_TRUE(desk->tap(evdevEscape));
        closed =
            desk->waitForScreen([](const PixelBuffer& picture) { return menuFrom(picture, 0).count < 1000; },
                                5) != nullptr;
    }
    ASSERT_TRUE(closed) << "the menus stayed open";
    Box card;
    const auto panelShown = [&](const PixelBuffer& picture) {
        card = solidBlock(
            picture, [](std::array<uint8_t, 4> p) { return difference(p, panelBackground) <= 1; }, 300);
        return card.count > 300 * 300;
    };
    bool panel = false;
    for (int attempt = 0; attempt < 5 && !panel; ++attempt) {
        ASSERT_TRUE(desk->key(evdevLeftControl, true));
        ASSERT_TRUE(desk->key(evdevLeftAlt, true));
        ASSERT_TRUE(desk->tap(evdev0));
        ASSERT_TRUE(desk->key(evdevLeftAlt, false));
        ASSERT_TRUE(desk->key(evdevLeftControl, false));
        panel = desk->waitForScreen(panelShown, 15) != nullptr;
    }
    saveScreen("wayland-menu-state-panel");
    ASSERT_TRUE(panel) << "no state panel\n" << controller->transcript();
    // Its rows from the card's top: 4 of margin, the title (18), a gap (2), a section (18), six
    // hardware rows, a divider (3), three session rows, a divider, NET, a divider, a section, HTTP,
    // MOUSE and DRAG; then SCREEN, whose value (96 right of its label) is the reason in the muted
    // tone: in this font some 190 pixels wide, where an X11 session's "OFF  DPI:100%  UI:65%" is 115.
    const int screenTop = card.minY + 4 + 18 + 2 + 18 + 6 * 18 + 3 + 3 * 18 + 3 + 18 + 3 + 18 + 3 * 18;
    const auto newest = desk->screen(0);
    ASSERT_TRUE(newest);
    Box value;
    for (int y = screenTop; y < screenTop + 18; ++y) {
        for (int x = card.minX + 10 + 96; x < card.maxX - 10; ++x) {
            if (difference(pixel(*newest, x, y), panelMutedText) <= 16) value.add(x, y);
        }
    }
    EXPECT_LT(value.minX, card.minX + 10 + 96 + 16) << "no value in the SCREEN row";
    EXPECT_GT(value.maxX - value.minX, 150) << "the SCREEN row does not give the reason";
}

}  // namespace
}  // namespace kavro::test
