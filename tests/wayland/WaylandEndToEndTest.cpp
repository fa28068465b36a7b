// Two real processes over a veth link between two network namespaces: the
// controlled kavro (headless) runs in this executable's GNOME desktop, where a
// native Wayland window shows the four quadrant colours; the controller
// (the RemoteController driver) decodes what arrives and drives the pointer
// and keys. The desktop asks its own dialog, answered by the desk's hands; when
// the desktop ends the share, the controlled side reports it and asks again.
#include <gtest/gtest.h>
#include <signal.h>

#include <cmath>
#include <regex>
#include <thread>

#include "PortalDialog.h"
#include "base/ProcessRunner.h"
#include "support/ChildProcess.h"
#include "support/GnomeDesk.h"
#include "support/HeadlessGnomeSession.h"
#include "support/PulseAudioServer.h"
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
    std::unique_ptr<ChildProcess> startController() {
        // An X11-less controller of its own: nothing of the desktop under test reaches it.
        return links->spawn(links->localName(),
                            {"env", "-u", "XDG_SESSION_TYPE", "-u", "WAYLAND_DISPLAY", "-u", "DISPLAY",
                             "KAVRO_DIAGNOSTIC_MODE=1", KAVRO_REMOTE_CONTROLLER});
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

// A person's copy and paste on the Wayland desktop (wl-copy, wl-paste) and on the controller's X
// display (xclip); ProcessRunner runs them with the desktop's environment.
ProcessResult runWith(const std::vector<std::string>& environment, const std::vector<std::string>& arguments,
                      const std::string& input = {}) {
    ProcessOptions options;
    options.timeoutSeconds = 10;
    options.standardInput = input;
    std::vector<std::string> full = environment;
    full.push_back("PATH=/usr/bin:/bin");
    options.environment = full;
    return runProcess(arguments, options);
}

bool waitForOutput(const std::function<ProcessResult()>& run, const std::string& expected, double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        const auto result = run();
        if (result.succeeded() && result.standardOutput == expected) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
}

pid_t kavroPID(ChildProcess& process) {
    auto line = process.waitFor("primary UI lock acquired pid=", stepSeconds);
    if (!line) return -1;
    std::smatch match;
    std::regex_search(line->text, match, std::regex("pid=([0-9]+)"));
    return match.empty() ? -1 : std::stoi(match[1]);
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
    const pid_t controllerPID = kavroPID(*controller);
    const pid_t controlledPID = kavroPID(*controlled);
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
