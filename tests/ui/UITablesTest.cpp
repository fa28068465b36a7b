// The pure rules of the main window: the peer version text, the connect
// button's state, titles and colours, the bar's scale and layout, the menu
// commands' enabled rules, the window title, first frame and resolution text,
// the render-mode menu's sections and the sizes handed to the input view.
#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "ui/DesktopDisplay.h"
#include "ui/KavroCommands.h"
#include "ui/MainButtonState.h"
#include "ui/MainWindowView.h"
#include "ui/PeerVersionText.h"
#include "ui/UIPalette.h"
#include "ui/WindowCoordinator.h"

namespace kavro::test {
namespace {

struct Bytes {
    int red, green, blue;
    bool operator==(const Bytes&) const = default;
};

Bytes bytes(const RGBComponents& c) {
    return {int(std::lround(c.red * 255)), int(std::lround(c.green * 255)), int(std::lround(c.blue * 255))};
}

std::ostream& operator<<(std::ostream& out, const Bytes& b) {
    return out << "(" << b.red << ", " << b.green << ", " << b.blue << ")";
}

RuntimeSnapshot snapshotWith(DeviceState device, SessionState session, DiscoveryState discovery) {
    RuntimeSnapshot snapshot = RuntimeSnapshot::initial();
    snapshot.device = device;
    snapshot.session = session;
    snapshot.discovery = discovery;
    return snapshot;
}

TEST(PeerVersionTextTest, NormalisesDatedVersionsAndFallsBackToTheFirstWord) {
    const std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> cases = {
        {"  v20260825.5  ", "20260825.5"},
        {"V20260825.5.12 beta", "20260825.5.12"},
        {"20260825.5(3)", "20260825.5"},
        {"20260825", "20260825"},
        {"v2026082.5", "v2026082.5"},
        {"Build 20260825.5", "Build"},
        {"1.2.3_win<x64>", "1.2.3"},
        {"\n\t20260825.5\r\n", "20260825.5"},
        {"__<>win", "win"},
        {"___", std::nullopt},
        {"", std::nullopt},
        {"   \n", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(normalizedVersionText(input), expected) << (input ? "\"" + *input + "\"" : "none");
    }
}

TEST(MainButtonStateTest, EverySessionDeviceAndDiscoveryCombination) {
    using S = SessionState;
    using B = MainButtonState;
    // The state with the device ready, for discovery without and with a peer.
    const std::vector<std::tuple<SessionState, B, B>> sessions = {
        {S::idle, B::waitingForRemote, B::connect},
        {S::discovering, B::waitingForRemote, B::connect},
        {S::peerFound, B::connect, B::connect},
        {S::connectingController, B::connecting, B::connecting},
        {S::connectingControlled, B::connecting, B::connecting},
        {S::waitingFirstVideo, B::connecting, B::connecting},
        {S::connectedController, B::connected, B::connected},
        {S::connectedControlled, B::beingControlled, B::beingControlled},
        {S::disconnecting, B::disconnecting, B::disconnecting},
        {S::reconnecting, B::connecting, B::connecting},
        {S::error, B::connect, B::connect},
    };
    for (const auto& [session, whileSearching, withPeer] : sessions) {
        for (DeviceState device :
             {DeviceState::waitingForDevice, DeviceState::ready, DeviceState::removed, DeviceState::error}) {
            for (DiscoveryState discovery : {DiscoveryState::idle, DiscoveryState::running,
                                             DiscoveryState::peerFound, DiscoveryState::error}) {
                SCOPED_TRACE(rawString(session) + " " + rawString(device) + " " + rawString(discovery));
                const B expected = device != DeviceState::ready             ? B::waitingForDevice
                                   : discovery == DiscoveryState::peerFound ? withPeer
                                                                            : whileSearching;
                for (bool chinese : {true, false}) {
                    const auto presentation =
                        mainButtonState(snapshotWith(device, session, discovery), chinese);
                    EXPECT_EQ(presentation.state, expected);
                    EXPECT_EQ(presentation.useChinese, chinese);
                }
            }
        }
    }
}

TEST(MainButtonStateTest, TitlesAndColoursInBothLanguages) {
    struct Case {
        MainButtonState state;
        std::string english;
        std::string chinese;
        Bytes fill;
        Bytes stroke;
    };
    const std::vector<Case> cases = {
        {MainButtonState::waitingForDevice,
         "Waiting for Device",
         "等待设备插入",
         {82, 88, 96},
         {112, 120, 130}},
        {MainButtonState::waitingForRemote, "Waiting for Remote", "等待远端", {82, 88, 96}, {112, 120, 130}},
        {MainButtonState::connect, "Connect", "连接", {38, 150, 96}, {92, 155, 215}},
        {MainButtonState::connecting,
         "Connecting\xE2\x80\xA6",
         "连接中\xE2\x80\xA6",
         {190, 64, 64},
         {225, 120, 120}},
        {MainButtonState::beingControlled, "Being Controlled", "被控中", {58, 118, 190}, {120, 170, 230}},
        {MainButtonState::connected,
         "Connected \xC2\xB7 Click to Disconnect",
         "已连接 \xC2\xB7 点击断开",
         {38, 150, 96},
         {92, 190, 130}},
        {MainButtonState::disconnecting,
         "Disconnecting\xE2\x80\xA6",
         "断开中\xE2\x80\xA6",
         {190, 64, 64},
         {225, 120, 120}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(title(c.state, false), c.english);
        EXPECT_EQ(title(c.state, true), c.chinese);
        EXPECT_EQ(bytes(fillComponents(c.state)), c.fill) << c.english;
        EXPECT_EQ(bytes(strokeComponents(c.state)), c.stroke) << c.english;
    }
}

TEST(UIPaletteTest, BlendClampsAndRoundsDownToWholeSteps) {
    const RGBComponents base = RGBComponents::bytes(38, 150, 96);
    struct Case {
        double percent;
        RGBComponents target;
        Bytes expected;
    };
    const std::vector<Case> cases = {
        {8, UIPalette::white, {55, 158, 108}},
        {28, UIPalette::white, {98, 179, 140}},
        {34, UIPalette::black, {25, 99, 63}},
        {0, UIPalette::white, {38, 150, 96}},
        {0.99, UIPalette::white, {38, 150, 96}},  // below 1 counts as 0
        {-20, UIPalette::white, {38, 150, 96}},
        {100, UIPalette::white, {255, 255, 255}},
        {250, UIPalette::black, {0, 0, 0}},
        {50, RGBComponents::bytes(1, 2, 3), {19, 76, 49}},  // 19.5, 76.0, 49.5 rounded down
    };
    for (const auto& c : cases) {
        const RGBComponents result = UIPalette::blend(c.percent, c.target, base);
        EXPECT_EQ(bytes(result), c.expected) << c.percent;
        // Always a whole number of 255ths.
        EXPECT_NEAR(result.red * 255, std::round(result.red * 255), 1e-9);
    }
}

TEST(UIPaletteTest, GradientsAtRestHoveredAndPressed) {
    struct Case {
        MainButtonState state;
        bool hovering;
        bool pressed;
        Bytes top;
        Bytes bottom;
    };
    const std::vector<Case> cases = {
        {MainButtonState::connect, false, false, {55, 158, 108}, {25, 99, 63}},
        {MainButtonState::connect, true, false, {98, 179, 140}, {25, 99, 63}},
        {MainButtonState::connect, false, true, {45, 129, 88}, {20, 81, 51}},
        // The waiting states start exactly at the fill and lift only 10 percent when hovered.
        {MainButtonState::waitingForRemote, false, false, {82, 88, 96}, {54, 58, 63}},
        {MainButtonState::waitingForDevice, true, false, {99, 104, 111}, {54, 58, 63}},
    };
    for (const auto& c : cases) {
        const ButtonGradient gradient = buttonGradient(c.state, c.hovering, c.pressed);
        EXPECT_EQ(bytes(gradient.top), c.top) << title(c.state, false) << c.hovering << c.pressed;
        EXPECT_EQ(bytes(gradient.bottom), c.bottom) << title(c.state, false) << c.hovering << c.pressed;
    }
}

TEST(UIPaletteTest, DarkToneIsReadableOnThePanel) {
    // Every other colour keeps its value; the dark tone takes a readable one of the palette.
    EXPECT_EQ(bytes(UIPalette::panelBackground), (Bytes{18, 22, 29}));
    EXPECT_EQ(bytes(UIPalette::toneNeutral), (Bytes{218, 228, 240}));
    EXPECT_EQ(bytes(UIPalette::toneDark), bytes(UIPalette::toneMuted));
}

TEST(ConnectBarTest, ScaleAndLayout) {
    EXPECT_DOUBLE_EQ(connectBarScale(2160), 1.0);
    EXPECT_DOUBLE_EQ(connectBarScale(2880), 1.0);
    EXPECT_DOUBLE_EQ(connectBarScale(1440), 1440.0 / 2160);
    EXPECT_DOUBLE_EQ(connectBarScale(1404), 0.65);
    EXPECT_DOUBLE_EQ(connectBarScale(720), 0.65);
    EXPECT_DOUBLE_EQ(connectBarScale(0), 0.65);  // no screen: 1080 points

    const ConnectBarLayout full = connectBarLayout({816, 459}, 1.0);
    EXPECT_EQ(full.bar, (Rect{228, 459 - 30 - 64, 360, 64}));
    EXPECT_EQ(full.button, (Rect{238, 459 - 30 - 64 + 8, 340, 48}));
    EXPECT_DOUBLE_EQ(full.titleSize, 20);

    const ConnectBarLayout small = connectBarLayout({1000, 600}, 0.65);
    EXPECT_DOUBLE_EQ(small.bar.width, 234);
    EXPECT_DOUBLE_EQ(small.bar.height, 41.6);
    EXPECT_DOUBLE_EQ(600 - small.bar.maxY(), 19.5);
    EXPECT_DOUBLE_EQ(small.titleSize, 13);

    EXPECT_DOUBLE_EQ(connectBarLayout({20, 400}, 1.0).bar.width, 0);  // narrower than 32s
}

TEST(KavroCommandsTest, ConnectAndDisconnectFollowTheSession) {
    using S = SessionState;
    const std::vector<std::tuple<SessionState, bool, bool>> cases = {
        // state, connect enabled with a selected peer, disconnect enabled
        {S::idle, true, false},
        {S::discovering, true, false},
        {S::peerFound, true, false},
        {S::connectingController, false, true},
        {S::connectingControlled, false, true},
        {S::waitingFirstVideo, false, true},
        {S::connectedController, false, true},
        {S::connectedControlled, false, true},
        {S::disconnecting, false, false},
        {S::reconnecting, false, true},
        {S::error, true, false},
    };
    for (const auto& [session, connect, disconnect] : cases) {
        RuntimeSnapshot snapshot = RuntimeSnapshot::initial();
        snapshot.session = session;
        EXPECT_FALSE(connectCommandEnabled(snapshot)) << rawString(session) << " without a peer";
        EXPECT_EQ(disconnectCommandEnabled(snapshot), disconnect) << rawString(session);
        DiscoveredPeerSnapshot peer;
        peer.id = "peer-1";
        peer.ipAddress = "10.77.0.2";
        snapshot.discoveryInventory.peers = {peer};
        snapshot.discoveryInventory.selectedPeerID = "peer-1";
        EXPECT_EQ(connectCommandEnabled(snapshot), connect) << rawString(session);
    }
}

TEST(WindowCoordinatorTablesTest, TitleFirstFrameAndResolution) {
    RuntimeSnapshot snapshot = RuntimeSnapshot::initial();
    EXPECT_EQ(mainWindowTitle(snapshot), "Kavro  20260825.5 <--> 未连接");
    snapshot.peer.version = "___";
    EXPECT_EQ(mainWindowTitle(snapshot), "Kavro  20260825.5 <--> 未连接");
    snapshot.peer.version = "v20260901.3";
    EXPECT_EQ(mainWindowTitle(snapshot), "Kavro  20260825.5 <--> 20260901.3");

    struct FrameCase {
        ScreenDescription screen;
        Rect expected;  // top-left origin
    };
    const std::vector<FrameCase> frames = {
        // 1088 x 612, 24 points from the right and bottom of the visible area.
        {{{0, 0, 2560, 1440}, {0, 0, 2560, 1415}, 2.0, std::nullopt}, {1448, 1415 - 24 - 612, 1088, 612}},
        // Small screens: the minimum size, within the visible area.
        {{{0, 0, 1280, 720}, {0, 0, 1280, 720}, 1.0, std::nullopt}, {616, 336, 640, 360}},
        {{{0, 0, 600, 300}, {0, 25, 600, 275}, 1.0, std::nullopt}, {0, 25, 600, 275}},
        // A second screen to the right.
        {{{1920, 0, 1920, 1080}, {1920, 30, 1920, 1050}, 1.0, std::nullopt}, {3000, 597, 816, 459}},
    };
    for (const auto& c : frames) EXPECT_EQ(initialMainWindowFrame(c.screen), c.expected);

    EXPECT_EQ(localDisplayResolutionText({{0, 0, 1440, 900}, {}, 2.0, Size{2880, 1800}}), "2880x1800");
    EXPECT_EQ(localDisplayResolutionText({{0, 0, 1440, 900}, {}, 2.0, std::nullopt}), "2880x1800");
    EXPECT_EQ(localDisplayResolutionText({{0, 0, 1366.5, 768}, {}, 1.0, Size{0, 0}}), "1367x768");
    EXPECT_EQ(localDisplayResolutionText({{0, 0, 0, 768}, {}, 1.0, std::nullopt}), "-");
}

TEST(MainWindowViewTablesTest, MenuSectionsInputSizesAndTransferPanel) {
    std::set<VideoRenderMode> seen;
    size_t count = 0;
    std::vector<std::string> titles;
    for (const auto& [section, modes] : renderModeMenuSections()) {
        titles.push_back(section);
        for (VideoRenderMode mode : modes) {
            seen.insert(mode);
            ++count;
        }
    }
    EXPECT_EQ(titles, (std::vector<std::string>{"基准", "常规满窗", "深度缩小", "重建与 Gamma",
                                                "桌面文字实验", "对比度与黑位"}));
    EXPECT_EQ(count, 37u);
    EXPECT_EQ(seen.size(), 37u);
    EXPECT_EQ(renderModeMenuSections()[0].second,
              (std::vector<VideoRenderMode>{VideoRenderMode::originalSize, VideoRenderMode::stretchFill}));

    struct SizeCase {
        int64_t streamWidth, streamHeight, desktopWidth, desktopHeight;
        Size stream, desktop;
    };
    const std::vector<SizeCase> sizes = {
        {0, 0, 1920, 1080, {1920, 1080}, {1920, 1080}},
        {1280, 720, 0, 0, {1280, 720}, {1280, 720}},
        {1280, 720, 2560, 1440, {1280, 720}, {2560, 1440}},
        {0, 720, 1920, 0, {1920, 720}, {1920, 720}},
        {0, 0, 0, 0, {0, 0}, {0, 0}},
    };
    for (const auto& c : sizes) {
        VideoMetricsSnapshot metrics;
        metrics.streamWidth = c.streamWidth;
        metrics.streamHeight = c.streamHeight;
        metrics.desktopWidth = c.desktopWidth;
        metrics.desktopHeight = c.desktopHeight;
        const auto [stream, desktop] = inputCaptureSizes(metrics);
        EXPECT_EQ(stream, c.stream);
        EXPECT_EQ(desktop, c.desktop);
    }

    RuntimeSnapshot snapshot = RuntimeSnapshot::initial();
    for (TransferState state : {TransferState::idle, TransferState::preparing, TransferState::transferring,
                                TransferState::completed, TransferState::cancelled, TransferState::error}) {
        snapshot.transfer.state = state;
        snapshot.role = SessionRole::controlled;
        EXPECT_FALSE(shouldShowTransferProgress(snapshot)) << rawString(state);
        snapshot.role = SessionRole::controller;
        EXPECT_EQ(shouldShowTransferProgress(snapshot), state != TransferState::idle) << rawString(state);
    }
}

}  // namespace

TEST(WindowSystemChoiceTest, TheSessionsDisplayChoosesAndTheOverrideWins) {
    struct Case {
        const char *forced, *wayland, *x11;
        std::optional<WindowSystem> system;
        const char* description;
    };
    const Case cases[] = {
        {nullptr, "wayland-0", ":0", WindowSystem::wayland,
         "window=wayland reason=WAYLAND_DISPLAY=wayland-0"},
        {nullptr, nullptr, ":1", WindowSystem::x11, "window=x11 reason=DISPLAY=:1 no-WAYLAND_DISPLAY"},
        {nullptr, "", ":1", WindowSystem::x11, "window=x11 reason=DISPLAY=:1 no-WAYLAND_DISPLAY"},
        {"x11", "wayland-0", ":0", WindowSystem::x11, "window=x11 reason=KAVRO_WINDOW=x11"},
        {"wayland", nullptr, ":0", WindowSystem::wayland, "window=wayland reason=KAVRO_WINDOW=wayland"},
        {"xcb", nullptr, ":2", WindowSystem::x11,
         "window=x11 reason=DISPLAY=:2 no-WAYLAND_DISPLAY (KAVRO_WINDOW=xcb ignored)"},
        {nullptr, nullptr, nullptr, std::nullopt, "window=none reason=no-WAYLAND_DISPLAY no-DISPLAY"},
    };
    for (const auto& c : cases) {
        const WindowSystemChoice choice = chooseWindowSystem(c.forced, c.wayland, c.x11);
        EXPECT_EQ(choice.system, c.system) << c.description;
        EXPECT_EQ(choice.description(), c.description);
        EXPECT_STREQ(choice.qtPlatform(), c.system == WindowSystem::wayland ? "wayland" : "xcb");
    }
}

}  // namespace kavro::test
