// Kavro's window on the GNOME desktop (Wayland, with XWayland) where the
// person can use it: a second start brings the running window over the window
// the person has been using, with the activation token its launcher gave it
// (the test, as a launcher on that desktop, announces the start-up as an X11
// start-up notification the compositor keeps and accepts as an xdg-activation
// token, dated by the X server now); and the desktop's sharing dialog the
// window asked for stays on top and usable while the window presents itself
// in its first seconds. The screen is seen through the desk's screen cast.
// Each kavro runs in a network namespace of its own.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <thread>

#include "PortalDialog.h"
#include "base/CFree.h"
#include "support/ChildProcess.h"
#include "support/GnomeDesk.h"
#include "support/HeadlessGnomeSession.h"
#include "support/TemporaryDirectory.h"

// After the test framework: Xlib's macros would rewrite its names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace kavro::test {
namespace {

constexpr double startSeconds = 120;
constexpr double stepSeconds = 60;

using XDisplay = CHandle<Display, XCloseDisplay>;

// The X server's time now: the time of a property change on a window of the test's.
uint32_t serverTime(Display* display, Window window) {
    const unsigned char nothing = 0;
    XChangeProperty(display, window, XA_WM_NAME, XA_STRING, 8, PropModeAppend, &nothing, 0);
    XEvent event;
    XWindowEvent(display, window, PropertyChangeMask, &event);
    return static_cast<uint32_t>(event.xproperty.time);
}

// What a launcher on an X11-speaking desktop does before it starts a program: announces the start-up
// ("new:" in 20-byte client messages to the root window), dated by the person's action; its id is the
// token the program is given. Empty when XWayland cannot be reached.
std::string announceStartup(const HeadlessGnomeSession& gnome) {
    const XDisplay x(XOpenDisplay(gnome.x11Display().c_str()));
    if (!x) return {};
    Display* display = x.get();
    const Window root = DefaultRootWindow(display);
    XSetWindowAttributes attributes{};
    attributes.event_mask = PropertyChangeMask;
    attributes.override_redirect = True;
    const Window sender = XCreateWindow(display, root, -10, -10, 1, 1, 0, CopyFromParent, InputOnly,
                                        CopyFromParent, CWEventMask | CWOverrideRedirect, &attributes);
    const uint32_t now = serverTime(display, sender);
    const std::string id =
        "kavro-test-launcher-" + std::to_string(::getpid()) + "_TIME" + std::to_string(now);
    const std::string message = "new: ID=" + id + " NAME=Kavro SCREEN=0 TIMESTAMP=" + std::to_string(now) +
                                " APPLICATION_ID=com.brenlow.Kavro.desktop";
    const std::string bytes = message + '\0';
    for (size_t offset = 0; offset < bytes.size(); offset += 20) {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = sender;
        event.xclient.message_type =
            XInternAtom(display, offset == 0 ? "_NET_STARTUP_INFO_BEGIN" : "_NET_STARTUP_INFO", False);
        event.xclient.format = 8;
        std::memcpy(event.xclient.data.b, bytes.data() + offset, std::min<size_t>(20, bytes.size() - offset));
        XSendEvent(display, root, False, PropertyChangeMask, &event);
    }
    XSync(display, False);
    XDestroyWindow(display, sender);
    XSync(display, False);
    return id;
}

// The first request button of Kavro's permission card (its blue, 10,132,255): the topmost rows holding
// a run of it.
std::optional<ScreenBox> firstRequestButton(const PixelBuffer& screen) {
    std::optional<ScreenBox> box;
    for (int y = 0; y < screen.height(); ++y) {
        const uint8_t* row = screen.data() + static_cast<size_t>(y) * screen.pitch();
        int first = -1, last = -1;
        for (int x = 0; x < screen.width(); ++x) {
            const uint8_t* p = row + 4 * x;
            if (p[0] < 235 || p[1] < 115 || p[1] > 150 || p[2] > 30) continue;
            if (first < 0) first = x;
            last = x;
        }
        if (last - first >= 30) {
            if (!box) box = ScreenBox{first, y, last, y};
            box->bottom = y;
        } else if (box) {
            break;
        }
    }
    if (box && box->bottom - box->top < 8) return std::nullopt;
    return box;
}

bool hasEnded(pid_t pid) {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == pid;
}

bool waitUntil(const std::function<bool()>& done, double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

// Pixels of the window's empty black picture area, every fourth pixel each way.
int blackPixels(const PixelBuffer& screen) {
    int count = 0;
    for (int y = 0; y < screen.height(); y += 4) {
        const uint8_t* row = screen.data() + static_cast<size_t>(y) * screen.pitch();
        for (int x = 0; x < screen.width(); x += 4) {
            const uint8_t* p = row + 4 * x;
            count += p[0] <= 2 && p[1] <= 2 && p[2] <= 2;
        }
    }
    return count;
}

class WaylandWindowActivationTest : public testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root for the network namespace of each kavro";
        KAVRO_REQUIRE_SHARED_GNOME(shared);
        gnome = shared;
        if (gnome->x11Display().empty()) GTEST_SKIP() << "the desktop has no XWayland";
        // The launcher's X connection uses the desktop's X authority.
        gnome->useInThisProcess();
        desk = std::make_unique<GnomeDesk>(*gnome);
        ASSERT_TRUE(desk->isReady()) << desk->failure();
    }
    void TearDown() override {
        for (auto& process : processes) {
            if (process->started() && !hasEnded(process->pid())) ::kill(process->pid(), SIGTERM);
            process->finish(20);
            if (HasFailure()) std::printf("--- a process's output:\n%s\n", process->transcript().c_str());
        }
    }

    // A windowed kavro of one home on the desktop; `extra` ("NAME=value") comes last.
    ChildProcess& startKavro(const std::vector<std::string>& extra = {},
                             const std::vector<std::string>& arguments = {}) {
        std::vector<std::string> environment = gnome->environment();
        environment.insert(
            environment.end(),
            {"HOME=" + home.path(), "XDG_CONFIG_HOME=" + home.file(".config"), "PATH=/usr/bin:/bin",
             "LANG=C.UTF-8", "KAVRO_DIAGNOSTIC_MODE=1", "ASAN_OPTIONS=detect_leaks=0"});
        environment.insert(environment.end(), extra.begin(), extra.end());
        std::vector<std::string> command = {"unshare", "-n", KAVRO_EXECUTABLE};
        command.insert(command.end(), arguments.begin(), arguments.end());
        processes.push_back(std::make_unique<ChildProcess>(command, environment));
        return *processes.back();
    }

    HeadlessGnomeSession* gnome = nullptr;
    std::unique_ptr<GnomeDesk> desk;
    TemporaryDirectory home;
    std::vector<std::unique_ptr<ChildProcess>> processes;
};

TEST_F(WaylandWindowActivationTest, ASecondStartWithItsLaunchersTokenBringsTheWindowOverAnother) {
    ChildProcess& first = startKavro();
    ASSERT_TRUE(first.waitFor("window=wayland", startSeconds)) << first.transcript();
    ASSERT_TRUE(first.waitFor("stage=UI:S01 process-ready", startSeconds)) << first.transcript();
    ASSERT_TRUE(desk->waitForScreen([](const PixelBuffer& screen) { return blackPixels(screen) > 4000; },
                                    stepSeconds))
        << "the window is not on the screen";

    // The person's window comes up over it, full screen.
    std::vector<std::string> environment = gnome->environment();
    environment.insert(environment.end(), {"QT_QPA_PLATFORM=wayland", "PATH=/usr/bin:/bin",
                                           "HOME=" + gnome->runtimeDirectory(), "LANG=C.UTF-8"});
    processes.push_back(
        std::make_unique<ChildProcess>(std::vector<std::string>{KAVRO_QUADRANT_WINDOW}, environment));
    ASSERT_TRUE(waitForQuadrantWindow(*desk)) << "the other window is not on the screen";
    ASSERT_TRUE(
        desk->waitForScreen([](const PixelBuffer& screen) { return blackPixels(screen) < 500; }, stepSeconds))
        << "Kavro's window is not behind the other one";

    // Started again from the launcher: the running window comes over the other one.
    const std::string token = announceStartup(*gnome);
    ASSERT_FALSE(token.empty()) << "XWayland cannot be reached";
    const size_t from = first.lines().size();
    ChildProcess& second = startKavro({"XDG_ACTIVATION_TOKEN=" + token, "DESKTOP_STARTUP_ID=" + token});
    ASSERT_TRUE(waitUntil([&] { return hasEnded(second.pid()); }, startSeconds)) << "the second start stayed";
    EXPECT_EQ(second.finish(5), 0);
    ASSERT_TRUE(first.waitFor("activation_token=1 action=show-main-window", stepSeconds, from))
        << first.transcript();
    const auto shown = desk->waitForScreen(
        [](const PixelBuffer& screen) { return blackPixels(screen) > 4000; }, stepSeconds);
    if (const char* folder = std::getenv("KAVRO_TEST_ARTIFACTS"); folder && *folder)
        desk->savePicture(std::string(folder) + "/wayland-second-start.ppm");
    EXPECT_TRUE(shown) << "Kavro's window stayed behind the other one";
}

TEST_F(WaylandWindowActivationTest, TheWindowNeverComesOverThePortalsDialogItAskedFor) {
    // Started by the supervisor, the window presents itself several times in its first seconds (again
    // when it becomes active). The person clicks the card's Request at once: the desktop's dialog comes
    // up while those presentations still run, and the window's focus from the click would let it come
    // over the dialog.
    ChildProcess& kavro = startKavro({}, {"--supervised-ui"});
    std::optional<ScreenBox> request;
    ASSERT_TRUE(desk->waitForScreen(
        [&](const PixelBuffer& screen) {
            request = firstRequestButton(screen);
            return blackPixels(screen) > 4000 && request.has_value();
        },
        startSeconds))
        << "no window with a permission card\n"
        << kavro.transcript();
    std::optional<ScreenBox> share;
    for (int attempt = 0; attempt < 3 && !share; ++attempt) {
        ASSERT_TRUE(desk->click(request->centerX(), request->centerY()));
        desk->waitForScreen(
            [&](const PixelBuffer& screen) { return (share = findShareButton(screen)).has_value(); }, 15);
    }
    ASSERT_TRUE(share) << "the portal's dialog did not show\n" << kavro.transcript();
    const size_t from = kavro.lines().size();
    ASSERT_TRUE(kavro.waitFor("-attempt-5", stepSeconds, from)) << kavro.transcript();
    // Whatever the window did, the desk looks at the screen as it is after that.
    for (int i = 0; i < 2; ++i) desk->waitForScreen([](const PixelBuffer&) { return false; }, 2);
    const auto now = desk->screen();
    if (const char* folder = std::getenv("KAVRO_TEST_ARTIFACTS"); folder && *folder)
        desk->savePicture(std::string(folder) + "/wayland-dialog-over-window.ppm");
    ASSERT_TRUE(now);
    const auto shown = findShareButton(*now);
    ASSERT_TRUE(shown) << "the window came over the dialog";
    EXPECT_EQ(std::tie(shown->left, shown->top, shown->right, shown->bottom),
              std::tie(share->left, share->top, share->right, share->bottom));

    // The person shares (clicking again when a click did nothing); the window comes up afterwards.
    bool presented = false;
    for (int attempt = 0; attempt < 3 && !presented; ++attempt) {
        ASSERT_TRUE(desk->click(share->centerX(), share->centerY()));
        presented = kavro.waitFor("main window presented reason=", 20, from).has_value();
    }
    EXPECT_TRUE(presented) << kavro.transcript();
}

}  // namespace
}  // namespace kavro::test
