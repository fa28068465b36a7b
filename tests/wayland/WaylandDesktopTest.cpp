// The controlled side on a real GNOME desktop without a screen (Wayland, with
// XWayland), the one this executable starts: a native Wayland window painted in
// the four quadrant colours, the portal's dialog answered by the desk's hands,
// the picture through the portal and PipeWire, the peer's input through the
// portal into that window's own event log, and the desktop ending the share.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>

#include "PortalDialog.h"
#include "input/InputInjector.h"
#include "platform/linux/LinuxPlatformServices.h"
#include "platform/linux/wayland/DesktopPortalSession.h"
#include "runtime/RuntimeStore.h"
#include "session/PermissionOnboarding.h"
#include "session/SystemPermissionServices.h"
#include "support/ChildProcess.h"
#include "support/GnomeDesk.h"
#include "support/HeadlessGnomeSession.h"
#include "support/LogCapture.h"
#include "support/ManualExecutor.h"
#include "support/PlatformVideoSend.h"
#include "support/ServiceCapture.h"
#include "support/TemporaryDirectory.h"
#include "support/VideoTestFrames.h"
#include "ui/PermissionRequestPanel.h"
#include "video_send/ScreenCaptureService.h"

namespace kavro::test {
namespace {

using namespace std::chrono_literals;

// Alive and not a zombie waiting for a parent that reaps it.
bool isProcessRunning(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return false;
    const size_t close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

bool waitUntil(const std::function<bool()>& done, double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// The quadrant window on the desktop, a Wayland client of its own.
std::unique_ptr<ChildProcess> startQuadrantWindow(const HeadlessGnomeSession& gnome) {
    std::vector<std::string> environment = gnome.environment();
    environment.push_back("QT_QPA_PLATFORM=wayland");
    environment.push_back("PATH=/usr/bin:/bin");
    environment.push_back("HOME=" + gnome.runtimeDirectory());
    environment.push_back("LANG=C.UTF-8");
    return std::make_unique<ChildProcess>(std::vector<std::string>{KAVRO_QUADRANT_WINDOW}, environment);
}

// NV12 luma at the quadrants' centres against the painted colours (BT.709, full range).
int worstQuadrantLuma(const PixelBuffer& picture) {
    int worst = 0;
    for (int q = 0; q < 4; ++q) {
        const int x = (q % 2) * picture.width() / 2 + picture.width() / 4;
        const int y = (q / 2) * picture.height() / 2 + picture.height() / 4;
        const auto c = quadrantColour(q);
        const double luma = 0.2126 * c[2] + 0.7152 * c[1] + 0.0722 * c[0];
        const int got = picture.data(0)[static_cast<size_t>(y) * picture.pitch(0) + x];
        worst = std::max(worst, static_cast<int>(std::abs(got - luma) + 0.5));
    }
    return worst;
}

class WaylandDesktopTest : public testing::Test {
  protected:
    void SetUp() override {
        KAVRO_REQUIRE_SHARED_GNOME(shared);
        gnome = shared;
        gnome->useInThisProcess();
        desk = std::make_unique<GnomeDesk>(*gnome);
        ASSERT_TRUE(desk->isReady()) << desk->failure();
        // The restore token and the logs go into a home of the test's own.
        home = std::make_unique<ScopedEnvironment>("HOME", folder.path().c_str());
    }

    HeadlessGnomeSession* gnome = nullptr;
    std::unique_ptr<GnomeDesk> desk;
    TemporaryDirectory folder;
    std::unique_ptr<ScopedEnvironment> home;
};

TEST(HeadlessGnome, AWaylandOnlyDesktopStartsAndLeavesNothingBehind) {
    std::vector<pid_t> processes;
    {
        HeadlessGnomeSession::Options options;
        options.x11 = false;
        HeadlessGnomeSession gnome(options);
        if (gnome.isMissingProgram()) GTEST_SKIP() << gnome.failure();
        ASSERT_TRUE(gnome.isRunning()) << gnome.failure();
        EXPECT_TRUE(gnome.x11Display().empty());
        GnomeDesk desk(gnome);
        ASSERT_TRUE(desk.isReady()) << desk.failure();
        const auto screen = desk.screen();
        ASSERT_TRUE(screen);
        EXPECT_EQ(screen->width(), 1280);
        EXPECT_EQ(screen->height(), 720);
        processes = gnome.sessionProcesses();
        // The bus, mutter, pipewire, wireplumber and both portal programs at least.
        EXPECT_GE(processes.size(), 6u) << gnome.log();
    }
    for (pid_t pid : processes) EXPECT_FALSE(isProcessRunning(pid)) << "still running: " << pid;
}

TEST_F(WaylandDesktopTest, ThePortalGrantsThePictureAndTheInputUntilTheDesktopEndsTheShare) {
    LogCapture log(true);
    auto window = startQuadrantWindow(*gnome);
    ASSERT_TRUE(window->waitFor("size 1280x720", 30)) << window->transcript();
    ASSERT_TRUE(waitForQuadrantWindow(*desk)) << "the window is not on the screen";

    const platform::PlatformServices platform = platform::makeLinuxPlatformServices();
    EXPECT_EQ(platform.screenPathDescription, "screen=portal reason=XDG_SESSION_TYPE=wayland");
    const auto& probes = *platform.permissionProbes;
    // Nothing granted yet, and asking does not show the dialog.
    EXPECT_FALSE(probes.canCaptureScreen());
    EXPECT_FALSE(probes.canControlInput());
    probes.resumeGrants();
    // GNOME 43's portal keeps no grant of a remote desktop session.
    ASSERT_TRUE(
        waitUntil([&] { return probes.inputControlPrompt() == platform::GrantPrompt::everySession; }, 10));
    EXPECT_FALSE(findShareButton(*desk->screen()));

    // The request opens the desktop's dialog; the person allows remote interaction and shares.
    probes.requestScreenCapture();
    std::string failure;
    ASSERT_TRUE(answerRemoteDesktopDialog(*desk, true, failure)) << failure;
    ASSERT_TRUE(waitUntil([&] { return probes.canCaptureScreen() && probes.canControlInput(); }, 10));
    EXPECT_TRUE(platform.inputEventPoster->isTrusted());
    const auto frame = platform.inputEventPoster->mainDisplayFrame();
    EXPECT_EQ(frame.pixelWidth, 1280);
    EXPECT_EQ(frame.pixelHeight, 720);

    // The picture: the quadrants, scaled to the request, as NV12.
    auto service = screenCaptureService(platform);
    Inbox<CapturedScreenFrame> frames;
    Inbox<ScreenCaptureEvent> events;
    startServiceCapture(*service, 640, 400, SessionGeneration(7), frames, &events);
    ASSERT_TRUE(events.waitFor(10s, [](const auto& e) { return e.size() >= 2; }));
    EXPECT_EQ(events.items()[0], ScreenCaptureEvent::prepared(640, 360, 1280, 720));
    EXPECT_EQ(events.items()[1], ScreenCaptureEvent::started());
    ASSERT_TRUE(frames.waitFor(10s, [](const auto& f) {
        return !f.empty() && worstQuadrantLuma(*f.back().pixelBuffer) <= 3;
    })) << "the quadrants never arrived";
    EXPECT_EQ(frames.items().front().pixelBuffer->format(), PixelFormat::nv12);
    // A still screen is repeated by the heartbeat.
    ASSERT_TRUE(frames.waitFor(10s, [](const auto& f) { return f.back().isHeartbeat; }));

    // The peer's input reaches the window through the portal: move, click, wheel, keys.
    auto injector = InputInjector::create(InputInjectionMode::normal, platform.inputEventPoster);
    const SessionGeneration generation(7);
    injector->start(generation);
    const auto send = [&](const std::vector<InputPacket>& packets) {
        for (const auto& packet : packets) injector->enqueue(packet, generation);
    };
    const auto key = [](int32_t scan, int32_t vk, bool down) {
        return InputPacket{4, scan, 0, vk, down ? 1 : 0};
    };
    const size_t from = window->lines().size();
    send({{1, 100, 200, 0, 0}});
    ASSERT_TRUE(window->waitFor("move 100,200", 20, from)) << window->transcript();
    send({{1, 300, 400, 0, 0}, {2, 0, 0, 0, 1}, {2, 0, 0, 0, 0}, {2, 0, 0, 1, 1}, {2, 0, 0, 1, 0}});
    ASSERT_TRUE(window->waitFor("release 2 300,400", 20, from)) << window->transcript();
    send({{3, 640, 360, 240, 0}, {3, 640, 360, -120, 0}});
    ASSERT_TRUE(window->waitFor("wheel -1", 20, from)) << window->transcript();
    // A new virtual keyboard loses its first key on a headless seat: Shift goes first.
    send({key(0x2A, 0xA0, true), key(0x2A, 0xA0, false), key(0x1E, 0x41, true), key(0x1E, 0x41, false)});
    ASSERT_TRUE(window->waitFor("key- 30", 20, from)) << window->transcript();
    std::vector<std::string> seen;
    const auto lines = window->lines();
    for (size_t i = from; i < lines.size(); ++i) {
        const auto& text = lines[i].text;
        if (text.rfind("move", 0) == 0 || text.rfind("text", 0) == 0 || text == "key+ 42" ||
            text == "key- 42")
            continue;
        // A wheel of several steps may come as one event or as several.
        int steps = 0;
        if (std::sscanf(text.c_str(), "wheel %d", &steps) == 1 && !seen.empty()) {
            int before = 0;
            if (std::sscanf(seen.back().c_str(), "wheel %d", &before) == 1 && (before > 0) == (steps > 0)) {
                seen.back() = "wheel " + std::to_string(before + steps);
                continue;
            }
        }
        seen.push_back(text);
    }
    const std::vector<std::string> expected = {
        "press 1 300,400", "release 1 300,400", "press 2 300,400", "release 2 300,400",
        "wheel 2",         "wheel -1",          "key+ 30",         "key- 30"};
    EXPECT_EQ(seen, expected);
    // A key still held when the session stops is released.
    const size_t held = window->lines().size();
    send({key(0x1E, 0x41, true)});
    ASSERT_TRUE(window->waitFor("key+ 30", 20, held)) << window->transcript();
    injector->stop("session disconnect");
    ASSERT_TRUE(window->waitFor("key- 30", 20, held)) << window->transcript();

    // The desktop ends the share (its screen casts lose PipeWire under them, and it ends their
    // sessions itself): the capture reports it, and both grants are gone.
    desk.reset();
    ASSERT_TRUE(gnome->restartPipeWire()) << gnome->failure();
    ASSERT_TRUE(events.waitFor(
        10s, [](const auto& e) { return !e.empty() && e.back().kind == ScreenCaptureEvent::Kind::error; }));
    ASSERT_TRUE(waitUntil([&] { return !probes.canControlInput(); }, 10));
    EXPECT_FALSE(probes.canCaptureScreen());
    EXPECT_FALSE(probes.canControlInput());
    EXPECT_FALSE(platform.inputEventPoster->isTrusted());
    service->stop();

    // Asked again, the desktop asks the person again, and the picture comes back.
    desk = std::make_unique<GnomeDesk>(*gnome);
    ASSERT_TRUE(desk->isReady()) << desk->failure();
    probes.requestScreenCapture();
    ASSERT_TRUE(answerRemoteDesktopDialog(*desk, false, failure)) << failure;
    ASSERT_TRUE(waitUntil([&] { return probes.canCaptureScreen(); }, 10));
    // Without remote interaction the screen is shared and input is not.
    EXPECT_FALSE(probes.canControlInput());
    Inbox<CapturedScreenFrame> again;
    Inbox<ScreenCaptureEvent> againEvents;
    startServiceCapture(*service, 640, 400, SessionGeneration(8), again, &againEvents);
    EXPECT_TRUE(again.waitFor(10s, [](const auto& f) { return !f.empty(); }));
    // The permission recovery asks for input by itself: the share and its picture go on, and no dialog
    // waits for somebody who may not be there.
    probes.requestInputControl(platform::InputControlRequest::automatic);
    // Time for a wrongly ended share to show: two more frames of a still screen (the heartbeat's).
    const size_t before = again.items().size();
    EXPECT_TRUE(again.waitFor(10s, [before](const auto& f) { return f.size() >= before + 2; }));
    EXPECT_TRUE(probes.canCaptureScreen());
    EXPECT_FALSE(probes.canControlInput());
    const auto afterRequest = againEvents.items();
    EXPECT_EQ(std::count_if(afterRequest.begin(), afterRequest.end(),
                            [](const auto& e) { return e.kind == ScreenCaptureEvent::Kind::error; }),
              0);
    EXPECT_FALSE(findShareButton(*desk->screen()));
    service->stop();
    window->finish();
}

// A person's GNOME with Num Lock on, whose keypad types digits: the peer's keypad digits arrive as
// digits, with or without the peer's key-state record before them. The portal tells nobody the
// desktop's lock keys, and the poster never presses one on a guess (a guess of "off" turned the
// desktop's Num Lock off at the first digit and made every later one a navigation key).
TEST_F(WaylandDesktopTest, WithNumLockOnThePeersKeypadDigitsArriveAsDigits) {
    auto window = startQuadrantWindow(*gnome);
    ASSERT_TRUE(window->waitFor("size 1280x720", 30)) << window->transcript();
    ASSERT_TRUE(waitForQuadrantWindow(*desk)) << "the window is not on the screen";
    const platform::PlatformServices platform = platform::makeLinuxPlatformServices();
    const auto& probes = *platform.permissionProbes;
    probes.requestScreenCapture();
    std::string failure;
    ASSERT_TRUE(answerRemoteDesktopDialog(*desk, true, failure)) << failure;
    ASSERT_TRUE(waitUntil([&] { return probes.canControlInput(); }, 10));

    // Num Lock on, by the person's own keyboard: the keypad's 7 types a 7 in the window.
    constexpr uint32_t evdevNumLock = 69, evdevKeypad7 = 71;
    const auto keypadTypesDigits = [&] {
        const size_t from = window->lines().size();
        if (!desk->tap(evdevKeypad7)) return false;
        const auto released = window->waitFor("key- 71", 20, from);
        if (!released) return false;
        const auto lines = window->lines();
        return std::any_of(lines.begin() + from, lines.end(),
                           [](const auto& l) { return l.text == "text 7"; });
    };
    if (!keypadTypesDigits()) ASSERT_TRUE(desk->tap(evdevNumLock));
    ASSERT_TRUE(keypadTypesDigits()) << "Num Lock does not turn on\n" << window->transcript();

    auto injector = InputInjector::create(InputInjectionMode::normal, platform.inputEventPoster);
    // The peer's keypad 7 and 1 with its Num Lock on, as a controller sends them.
    const auto keypad = [](int32_t scan, int32_t vk, bool down) {
        return InputPacket{4, scan, 0, vk, (down ? 1 : 0) | 4 | 8 | 16};
    };
    constexpr int32_t keyStateSync = 3, numLockBit = 1 << 3;
    struct Case {
        const char* name;
        bool record;  // the peer's key-state record (Num Lock on) comes first
    };
    uint64_t generation = 20;
    for (const Case c :
         {Case{"without the peer's key-state record", false}, Case{"after its record", true}}) {
        SCOPED_TRACE(c.name);
        const SessionGeneration session(++generation);
        injector->start(session);
        const size_t from = window->lines().size();
        if (c.record) injector->enqueue(InputPacket{5, 0, 0, keyStateSync, numLockBit}, session);
        for (const auto& packet : {keypad(0x47, 0x67, true), keypad(0x47, 0x67, false),
                                   keypad(0x4F, 0x61, true), keypad(0x4F, 0x61, false)})
            injector->enqueue(packet, session);
        ASSERT_TRUE(window->waitFor("key- 79", 20, from)) << window->transcript();
        std::vector<std::string> typed;
        const auto lines = window->lines();
        for (size_t i = from; i < lines.size(); ++i) {
            if (lines[i].text.rfind("text ", 0) == 0) typed.push_back(lines[i].text);
        }
        EXPECT_EQ(typed, (std::vector<std::string>{"text 7", "text 1"}));
        injector->stop("case done");
    }
    // The desktop as the other tests found it.
    ASSERT_TRUE(desk->tap(evdevNumLock));
    window->finish();
}

// Settings links a request would open where no dialog granted the permission.
class RecordingSettings final : public platform::SystemSettingsOpener {
  public:
    bool openURL(const std::string&) override { return true; }
    void openSettingsApplication() override {}
};

// The permission card as a person meets it: without an earlier grant both lines show, the card's
// Request opens the desktop's dialog, and once the person shares the card goes. Its lines say that
// GNOME 43 asks again at every start.
TEST_F(WaylandDesktopTest, ThePermissionCardsRequestOpensTheDesktopsDialogAndTheCardGoesOnceShared) {
    const platform::PlatformServices platform = platform::makeLinuxPlatformServices();
    ManualExecutor executor;
    Observable<PermissionReport> published(
        PermissionReport::current(*platform.permissionProbes, *platform.serviceManager));
    auto store = std::make_shared<RuntimeStore>();
    auto services = std::make_shared<SystemPermissionServices>(
        platform.permissionProbes, std::make_shared<RecordingSettings>(), platform.serviceManager);
    auto onboarding = PermissionOnboarding::create(published, store, services, {},
                                                   std::shared_ptr<Executor>(&executor, [](Executor*) {}));
    platform.permissionProbes->resumeGrants();
    ASSERT_TRUE(waitUntil(
        [&] {
            return platform.permissionProbes->inputControlPrompt() == platform::GrantPrompt::everySession;
        },
        10));
    onboarding->refreshPermissionReport("test");
    auto card = permissionPanelContent(published.get(), false);
    ASSERT_EQ(card.lines.size(), 3u);  // the privileged service is not installed here either
    EXPECT_EQ(card.lines[0].permission, PermissionLine::screenRecording);
    EXPECT_NE(card.lines[0].description.find("asked each time Kavro starts"), std::string::npos);
    EXPECT_EQ(card.lines[1].permission, PermissionLine::accessibility);
    // Nothing asks the person until the card's button is pressed.
    EXPECT_FALSE(findShareButton(*desk->screen()));

    onboarding->requestScreenRecordingPermission();
    std::string failure;
    ASSERT_TRUE(answerRemoteDesktopDialog(*desk, true, failure)) << failure;
    ASSERT_TRUE(waitUntil(
        [&] {
            onboarding->refreshPermissionReport("test");
            return permissionPanelContent(published.get(), false).lines.size() == 1;
        },
        10));
    EXPECT_EQ(permissionPanelContent(published.get(), false).lines[0].permission,
              PermissionLine::privilegedService);
    EXPECT_EQ(published.get().permissionState(), PermissionState::granted);
}

}  // namespace
}  // namespace kavro::test
