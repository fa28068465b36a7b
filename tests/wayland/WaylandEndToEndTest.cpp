// Two real processes over a veth link between two network namespaces: the
// controlled kavro (headless) runs in this executable's GNOME desktop, where a
// native Wayland window shows the four quadrant colours; the controller
// (the RemoteController driver) decodes what arrives and drives the pointer
// and keys. The desktop asks its own dialog, answered by the desk's hands; when
// the desktop ends the share, or its portal dies and comes back, the controlled
// side reports it and asks again. A fresh Kavro with its window gets the picture
// of its first request as soon as the person shares.
#include <gtest/gtest.h>
#include <signal.h>

#include <cmath>
#include <regex>
#include <thread>

#include "DesktopPrograms.h"
#include "PortalDialog.h"
#include "base/ProcessRunner.h"
#include "support/ChildProcess.h"
#include "support/GnomeDesk.h"
#include "support/HeadlessGnomeSession.h"
#include "support/PulseAudioServer.h"
#include "support/TemporaryDirectory.h"
#include "support/net/NetworkNamespace.h"
#include "support/x11/XvfbDisplay.h"

namespace kavro::test {
namespace {

constexpr double stepSeconds = 60;

class WaylandEndToEndTest : public testing::Test {
  protected:
    void SetUp() override {
        KAVRO_REQUIRE_SHARED_GNOME(shared);
        gnome = shared;
        std::string reason;
        links = NetworkNamespacePair::create(reason);
        if (!links) GTEST_SKIP() << reason;
        desk = std::make_unique<GnomeDesk>(*gnome);
        ASSERT_TRUE(desk->isReady()) << desk->failure();
    }
    void TearDown() override {
        // A step that waits on the controller names only its lines: the controlled side's say why.
        if (HasFailure() && controlled)
            std::printf("--- controlled:\n%s\n", controlled->transcript().c_str());
        // The desktop's own programs say when one of them failed (mutter, XWayland, the portal).
        if (HasFailure() && gnome) std::printf("--- desktop:\n%s\n", gnome->log().c_str());
    }

    void startControlled() {
        std::vector<std::string> command = {"env"};
        for (const auto& entry : gnome->environment()) command.push_back(entry);
        command.insert(command.end(), {"KAVRO_HEADLESS=1", "KAVRO_DIAGNOSTIC_MODE=1", KAVRO_EXECUTABLE});
        controlled = links->spawn(links->peerName(), command);
    }
    std::unique_ptr<ChildProcess> startController(const std::vector<std::string>& options = {}) {
        // An X11-less controller of its own: nothing of the desktop under test reaches it.
        std::vector<std::string> command = {"env",
                                            "-u",
                                            "XDG_SESSION_TYPE",
                                            "-u",
                                            "WAYLAND_DISPLAY",
                                            "-u",
                                            "DISPLAY",
                                            "KAVRO_DIAGNOSTIC_MODE=1",
                                            KAVRO_REMOTE_CONTROLLER};
        command.insert(command.end(), options.begin(), options.end());
        return links->spawn(links->localName(), command);
    }
    // The controller's command, again until the peer's input channel has taken it, and then what the
    // window makes of it (from its lines at `windowFrom` on).
    void typeInto(ChildProcess& controller, ChildProcess& window, const std::string& command,
                  const std::string& seen, size_t windowFrom) {
        const size_t from = mark(controller);
        for (int attempt = 0; attempt < 50; ++attempt) {
            controller.send(command);
            const auto answer = controller.waitFor("E2E INPUT", stepSeconds, from);
            ASSERT_TRUE(answer) << controller.transcript();
            if (answer->text.find("E2E INPUT 1") != std::string::npos) break;
            // The input channel may still be connecting.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        ASSERT_TRUE(window.waitFor(seen, stepSeconds, windowFrom)) << window.transcript();
    }
    std::unique_ptr<ChildProcess> startWindow() {
        std::vector<std::string> environment = gnome->environment();
        environment.insert(environment.end(), {"QT_QPA_PLATFORM=wayland", "PATH=/usr/bin:/bin",
                                               "HOME=" + gnome->runtimeDirectory(), "LANG=C.UTF-8"});
        return std::make_unique<ChildProcess>(std::vector<std::string>{KAVRO_QUADRANT_WINDOW}, environment);
    }
    static size_t mark(ChildProcess& process) { return process.lines().size(); }
    static void expectInOrder(ChildProcess& process, size_t from, const std::vector<std::string>& fragments) {
        for (const auto& fragment : fragments) {
            const auto line = process.waitFor(fragment, stepSeconds, from);
            ASSERT_TRUE(line) << "missing \"" << fragment << "\" in\n" << process.transcript();
            const auto lines = process.lines();
            for (size_t i = from; i < lines.size(); ++i) {
                if (lines[i].text.find(fragment) != std::string::npos) {
                    from = i + 1;
                    break;
                }
            }
        }
    }

    HeadlessGnomeSession* gnome = nullptr;
    std::unique_ptr<NetworkNamespacePair> links;
    std::unique_ptr<GnomeDesk> desk;
    std::unique_ptr<ChildProcess> controlled;
};

TEST_F(WaylandEndToEndTest,
       TheControllerSeesAndDrivesAWaylandWindowAndTheShareComesBackAfterTheDesktopEndsIt) {
    auto window = startWindow();
    ASSERT_TRUE(window->waitFor("size 1280x720", 30)) << window->transcript();
    ASSERT_TRUE(waitForQuadrantWindow(*desk)) << "the window is not on the screen";
    startControlled();
    ASSERT_TRUE(controlled->waitFor("desktop screen=portal reason=XDG_SESSION_TYPE=wayland", stepSeconds))
        << controlled->transcript();
    // No window to press a button in: the desktop's dialog comes at once.
    std::string failure;
    ASSERT_TRUE(answerRemoteDesktopDialog(*desk, true, failure)) << failure << "\n"
                                                                 << controlled->transcript();

    auto controller = startController();
    expectInOrder(*controller, 0, {"E2E READY", "E2E STATE PEER_FOUND NONE"});
    const auto connect = [&] {
        const size_t from = mark(*controller);
        controller->send("press");
        expectInOrder(*controller, from, {"E2E STATE CONNECTED_CONTROLLER CONTROLLER", "pattern=ok"});
    };
    connect();
    if (HasFatalFailure()) return;

    // The controller's pointer and keys reach the Wayland window (Shift first: a new virtual
    // keyboard loses its first key on a headless seat).
    const size_t windowFrom = mark(*window);
    const auto input = [&](const std::string& command, const std::string& seen) {
        const size_t from = mark(*controller);
        for (int attempt = 0; attempt < 50; ++attempt) {
            controller->send(command);
            const auto answer = controller->waitFor("E2E INPUT", stepSeconds, from);
            ASSERT_TRUE(answer) << controller->transcript();
            if (answer->text.find("E2E INPUT 1") != std::string::npos) break;
            // The input channel may still be connecting.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        ASSERT_TRUE(window->waitFor(seen, stepSeconds, windowFrom)) << window->transcript();
    };
    input("move 100 200", "move 100,200");
    input("click 300 400", "release 1 300,400");
    input("wheel 240 640 360", "wheel");
    input("key 56", "key- 42");
    input("key 0", "key- 30");
    if (HasFatalFailure()) return;

    // The desktop ends the share: the controlled side reports the capture's end, asks the desktop
    // again, and once the person shares again the picture comes back without a new connect.
    const size_t endedFrom = mark(*controlled);
    const size_t controllerFrom = mark(*controller);
    desk.reset();
    ASSERT_TRUE(gnome->restartPipeWire()) << gnome->failure();
    desk = std::make_unique<GnomeDesk>(*gnome);
    ASSERT_TRUE(desk->isReady()) << desk->failure();
    expectInOrder(*controlled, endedFrom, {"ScreenCaptureKit stopped:"});
    ASSERT_TRUE(answerRemoteDesktopDialog(*desk, true, failure)) << failure << "\n"
                                                                 << controlled->transcript();
    expectInOrder(*controller, controllerFrom, {"pattern=ok"});

    // The next connect works as the first did.
    {
        const size_t from = mark(*controller);
        controller->send("press");
        expectInOrder(*controller, from, {"E2E STATE PEER_FOUND NONE"});
    }
    connect();
    controller->send("quit");
    EXPECT_EQ(controller->finish(20), 0) << controller->transcript();
    window->finish();
}

// The desktop portal's process dies in the middle of a session (this desktop's own, by its process
// id) and is started again. The controlled side notices it going, ends the share as when the desktop
// ends it (the peer's input is no longer posted into nothing), asks again once a portal is there, and
// after Share the peer's keys reach the window again, with no new connect. Its log tells the story.
TEST_F(WaylandEndToEndTest, AfterThePortalDiesAndComesBackShareBringsThePeersInputBack) {
    auto window = startWindow();
    ASSERT_TRUE(window->waitFor("size 1280x720", 30)) << window->transcript();
    ASSERT_TRUE(waitForQuadrantWindow(*desk)) << "the window is not on the screen";
    startControlled();
    std::string failure;
    ASSERT_TRUE(answerRemoteDesktopDialog(*desk, true, failure)) << failure << "\n"
                                                                 << controlled->transcript();
    auto controller = startController();
    expectInOrder(*controller, 0, {"E2E READY", "E2E STATE PEER_FOUND NONE"});
    controller->send("press");
    expectInOrder(*controller, 0, {"E2E STATE CONNECTED_CONTROLLER CONTROLLER", "pattern=ok"});
    // Shift first: a new virtual keyboard loses its first key on a headless seat.
    ASSERT_NO_FATAL_FAILURE(typeInto(*controller, *window, "key 56", "key- 42", mark(*window)));
    ASSERT_NO_FATAL_FAILURE(typeInto(*controller, *window, "key 0", "key- 30", mark(*window)));

    const size_t from = mark(*controlled);
    const pid_t portal = gnome->portalProcess();
    ASSERT_GT(portal, 0);
    ASSERT_TRUE(gnome->restartPortal()) << gnome->failure();
    ASSERT_NE(gnome->portalProcess(), portal);
    // Noticed and said; asked again once a portal is there (which of the two the log has first
    // depends on whether the bus started the portal for the request or the desktop had it back).
    expectInOrder(*controlled, from,
                  {"desktop portal went away owner=", "by=desktop reason=the desktop portal went away"});
    for (const char* fragment : {"desktop portal is here owner=", "share requested serial="})
        ASSERT_TRUE(controlled->waitFor(fragment, stepSeconds, from)) << fragment << "\n"
                                                                      << controlled->transcript();
    if (HasFatalFailure()) return;
    // The peer's keys meanwhile are not posted (the share and its keyboard are gone).
    const size_t gap = mark(*controlled);
    controller->send("key 1");
    ASSERT_TRUE(controlled->waitFor("packet ignored", stepSeconds, gap)) << controlled->transcript();
    EXPECT_FALSE(controlled->waitFor("key down=1", 0, gap)) << controlled->transcript();

    ASSERT_TRUE(answerRemoteDesktopDialog(*desk, true, failure)) << failure << "\n"
                                                                 << controlled->transcript();
    expectInOrder(*controlled, from, {"share started serial="});
    const size_t windowFrom = mark(*window);
    ASSERT_NO_FATAL_FAILURE(typeInto(*controller, *window, "key 56", "key- 42", windowFrom));
    ASSERT_NO_FATAL_FAILURE(typeInto(*controller, *window, "key 1", "key- 31", windowFrom));
    // The picture came back with it, and nothing looped while the portal was away.
    expectInOrder(*controller, 0, {"E2E STATE CONNECTED_CONTROLLER CONTROLLER"});
    size_t failedOpens = 0;
    for (const auto& line : controlled->lines())
        failedOpens += line.text.find("OpenPipeWireRemote failed") != std::string::npos;
    EXPECT_LE(failedOpens, 1u) << controlled->transcript();
    controller->send("quit");
    EXPECT_EQ(controller->finish(20), 0) << controller->transcript();
    window->finish();
}

// A fresh Kavro with its window on this desktop (a home of its own: nothing was ever shared) meets the
// peer's first request: its capture is not granted, so the desktop's dialog opens. The person shares,
// and the picture and the peer's keys come with no second request (the controller sends one and no
// more). The permission card follows the desktop's answer at once: its report changes on the
// portal's news, before any periodic check could have seen it.
TEST_F(WaylandEndToEndTest, AFreshWindowsFirstRequestGetsThePictureWhenThePersonShares) {
    auto window = startWindow();
    ASSERT_TRUE(window->waitFor("size 1280x720", 30)) << window->transcript();
    ASSERT_TRUE(waitForQuadrantWindow(*desk)) << "the window is not on the screen";
    TemporaryDirectory home;
    std::vector<std::string> command = {"env"};
    for (const auto& entry : gnome->environment()) command.push_back(entry);
    command.insert(command.end(), {"HOME=" + home.path(), "XDG_CONFIG_HOME=" + home.file(".config"),
                                   "XDG_STATE_HOME=" + home.file(".local/state"), "KAVRO_DIAGNOSTIC_MODE=1",
                                   KAVRO_EXECUTABLE});
    controlled = links->spawn(links->peerName(), command);
    ASSERT_TRUE(controlled->waitFor("window=wayland", stepSeconds)) << controlled->transcript();
    auto controller = startController({"--single-request"});
    expectInOrder(*controller, 0, {"E2E READY", "E2E STATE PEER_FOUND NONE"});
    // The one request must find the controller listed here.
    ASSERT_TRUE(controlled->waitFor("peers=1 [", stepSeconds)) << controlled->transcript();
    // Nothing asks before the peer does.
    EXPECT_FALSE(findShareButton(*desk->screen()));

    const size_t from = mark(*controlled);
    controller->send("press");
    for (const char* fragment : {"Screen Recording permission unavailable", "share requested serial="})
        ASSERT_TRUE(controlled->waitFor(fragment, stepSeconds, from)) << fragment << "\n"
                                                                      << controlled->transcript();
    std::string failure;
    ASSERT_TRUE(answerRemoteDesktopDialog(*desk, true, failure)) << failure << "\n"
                                                                 << controlled->transcript();
    expectInOrder(*controller, 0, {"E2E STATE CONNECTED_CONTROLLER CONTROLLER", "E2E FRAME generation="});
    if (HasFatalFailure()) return;
    // The card: the first report of the grant is the one the desktop's answer made.
    const auto granted = [](const std::string& text) {
        return text.find("UI report changed reason=") != std::string::npos &&
               text.find(" screen=granted") != std::string::npos;
    };
    std::optional<std::string> change;
    for (const auto& line : controlled->lines()) {
        if (granted(line.text)) {
            change = line.text;
            break;
        }
    }
    ASSERT_TRUE(change) << controlled->transcript();
    EXPECT_NE(change->find("reason=desktop grant changed "), std::string::npos) << *change;
    // The peer's keys reach a window of this desktop: a click gives the quadrant window the keyboard.
    const size_t windowFrom = mark(*window);
    ASSERT_NO_FATAL_FAILURE(typeInto(*controller, *window, "click 40 680", "release 1", windowFrom));
    ASSERT_NO_FATAL_FAILURE(typeInto(*controller, *window, "key 56", "key- 42", windowFrom));
    ASSERT_NO_FATAL_FAILURE(typeInto(*controller, *window, "key 0", "key- 30", windowFrom));
    // All of it from the one request.
    EXPECT_FALSE(controlled->waitFor("duplicate=1", 0, from)) << controlled->transcript();
    controller->send("quit");
    EXPECT_EQ(controller->finish(20), 0) << controller->transcript();
    if (const pid_t pid = kavroPID(*controlled, stepSeconds); pid > 0) ::kill(pid, SIGTERM);
    EXPECT_EQ(controlled->finish(20), 0) << controlled->transcript();
    window->finish();
}

// The clipboard through XWayland's selection, which the desktop joins to the Wayland clipboard, and
// the sound through PipeWire's PulseAudio server, against a controller kavro on an X display.
TEST_F(WaylandEndToEndTest, ClipboardAndSoundCrossFromAWaylandDesktop) {
    XvfbDisplay xvfb(XvfbDisplay::Options{640, 480});
    KAVRO_REQUIRE_XVFB(xvfb);
    PulseAudioServer controllerSound;
    KAVRO_REQUIRE_PULSEAUDIO(controllerSound);
    for (const char* tool : {"wl-copy", "wl-paste", "xclip", "pacat", "parec"}) {
        if (!runProcess({"sh", "-c", std::string("command -v ") + tool}).succeeded()) {
            GTEST_SKIP() << tool << " is not installed";
        }
    }
    startControlled();
    std::string failure;
    ASSERT_TRUE(answerRemoteDesktopDialog(*desk, true, failure)) << failure << "\n"
                                                                 << controlled->transcript();
    auto controller = links->spawn(
        links->localName(), {"env", "-u", "XDG_SESSION_TYPE", "-u", "WAYLAND_DISPLAY",
                             "KAVRO_DIAGNOSTIC_MODE=1", "KAVRO_HEADLESS=1", "DISPLAY=" + xvfb.display(),
                             controllerSound.environmentEntry(), KAVRO_EXECUTABLE});
    const pid_t controllerPID = kavroPID(*controller, stepSeconds);
    const pid_t controlledPID = kavroPID(*controlled, stepSeconds);
    ASSERT_GT(controllerPID, 0) << controller->transcript();
    ASSERT_GT(controlledPID, 0) << controlled->transcript();
    ASSERT_TRUE(controller->waitFor("peers=1 [", stepSeconds)) << controller->transcript();
    ASSERT_EQ(::kill(controllerPID, SIGUSR1), 0);
    // Each side's lines come in no fixed order between its channels.
    for (const char* fragment : {"-> CONNECTED_CONTROLLER/CONTROLLER", "AudioQueue started generation="}) {
        ASSERT_TRUE(controller->waitFor(fragment, stepSeconds)) << fragment << "\n"
                                                                << controller->transcript();
    }
    for (const char* fragment : {"-> CONNECTED_CONTROLLED/CONTROLLED", "first PCM generation="}) {
        ASSERT_TRUE(controlled->waitFor(fragment, stepSeconds)) << fragment << "\n"
                                                                << controlled->transcript();
    }

    // Copied by a Wayland program, pasted on the controller; and back.
    const auto wayland = gnome->environment();
    const std::vector<std::string> x11 = {"DISPLAY=" + xvfb.display()};
    ASSERT_TRUE(runWith(wayland, {"wl-copy", "from the Wayland desktop"}).succeeded());
    EXPECT_TRUE(waitForOutput(
        [&] {
            return runWith(x11, {"xclip", "-selection", "clipboard", "-o"});
        },
        "from the Wayland desktop", stepSeconds))
        << controlled->transcript();
    ASSERT_TRUE(runWith(x11, {"xclip", "-selection", "clipboard", "-i"}, "from the controller").succeeded());
    EXPECT_TRUE(waitForOutput(
        [&] {
            return runWith(wayland, {"wl-paste", "--no-newline"});
        },
        "from the controller", stepSeconds))
        << controlled->transcript();

    // A tone played on the Wayland desktop is heard on the controller.
    constexpr double toneSeconds = 3.0;
    constexpr double amplitude = 0.5;
    const HeardTone tone = playToneAndListen(
        controllerSound, {"pacat", "--server=" + gnome->pulseServer(), "-d", HeadlessGnomeSession::sinkName},
        1000, amplitude, toneSeconds);
    ASSERT_TRUE(tone.played) << tone.playerError;
    const SoundAnalysis& heard = tone.heard;
    ASSERT_GE(heard.onsetFrame, 0) << "the controller played nothing\n" << controlled->transcript();
    EXPECT_NEAR(heard.dominantFrequency, 1000, 10);

    ASSERT_EQ(::kill(controllerPID, SIGTERM), 0);
    ASSERT_EQ(::kill(controlledPID, SIGTERM), 0);
    EXPECT_EQ(controller->finish(20), 0) << controller->transcript();
    EXPECT_EQ(controlled->finish(20), 0) << controlled->transcript();
}

}  // namespace
}  // namespace kavro::test
