// Parts of a GNOME Wayland desktop going away and coming back during a
// session, with real processes: the controlled kavro (headless) runs on this
// executable's desktop (mutter with XWayland started on demand, PipeWire and
// its PulseAudio server, the portal), its controller in the other network
// namespace. XWayland killed as a crash kills it: kavro goes on, and the
// clipboard bridge, which reaches the desktop's clipboard through XWayland,
// works again once XWayland is back (its own reconnection starts it). PipeWire
// with its PulseAudio server restarted: the sound played on the desktop is
// heard again at the controller, whose playback goes through the same server.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <regex>
#include <thread>

#include "DesktopPrograms.h"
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

HeadlessGnomeSession::Options desktopOptions() {
    HeadlessGnomeSession::Options options;
    options.x11OnDemand = true;
    return options;
}

bool waitUntil(const std::function<bool()>& done, double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
}

// Running, not ended and waiting to be reaped.
bool processAlive(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (pid <= 0 || !std::getline(stat, line)) return false;
    const size_t state = line.rfind(") ");
    return state != std::string::npos && state + 2 < line.size() && line[state + 2] != 'Z';
}

class DesktopRecoveryTest : public testing::Test {
  protected:
    void SetUp() override {
        KAVRO_REQUIRE_SHARED_GNOME_WITH(shared, desktopOptions());
        gnome = shared;
        if (gnome->x11Display().empty()) GTEST_SKIP() << "the desktop has no XWayland";
        std::string reason;
        links = NetworkNamespacePair::create(reason);
        if (!links) GTEST_SKIP() << reason;
        desk = std::make_unique<GnomeDesk>(*gnome);
        ASSERT_TRUE(desk->isReady()) << desk->failure();
    }
    void TearDown() override {
        if (HasFailure() && controlled)
            std::printf("--- controlled:\n%s\n", controlled->transcript().c_str());
        if (HasFailure() && gnome) std::printf("--- desktop:\n%s\n", gnome->log().c_str());
    }

    // The controlled kavro on the desktop, its dialog answered; the controller with `environment`
    // (its display and sound) connected to it with its main button.
    void startAndConnect(const std::vector<std::string>& controllerEnvironment) {
        std::vector<std::string> command = {"env"};
        for (const auto& entry : gnome->environment()) command.push_back(entry);
        command.insert(command.end(), {"KAVRO_HEADLESS=1", "KAVRO_DIAGNOSTIC_MODE=1", KAVRO_EXECUTABLE});
        controlled = links->spawn(links->peerName(), command);
        std::string failure;
        ASSERT_TRUE(answerRemoteDesktopDialog(*desk, true, failure)) << failure;
        std::vector<std::string> controllerCommand = {"env",
                                                      "-u",
                                                      "XDG_SESSION_TYPE",
                                                      "-u",
                                                      "WAYLAND_DISPLAY",
                                                      "-u",
                                                      "DISPLAY",
                                                      "KAVRO_DIAGNOSTIC_MODE=1",
                                                      "KAVRO_HEADLESS=1"};
        controllerCommand.insert(controllerCommand.end(), controllerEnvironment.begin(),
                                 controllerEnvironment.end());
        controllerCommand.push_back(KAVRO_EXECUTABLE);
        controller = links->spawn(links->localName(), controllerCommand);
        controllerPID = kavroPID(*controller, stepSeconds);
        controlledPID = kavroPID(*controlled, stepSeconds);
        ASSERT_GT(controllerPID, 0) << controller->transcript();
        ASSERT_GT(controlledPID, 0) << controlled->transcript();
        ASSERT_TRUE(controller->waitFor("peers=1 [", stepSeconds)) << controller->transcript();
        ASSERT_EQ(::kill(controllerPID, SIGUSR1), 0);
        ASSERT_TRUE(controller->waitFor("-> CONNECTED_CONTROLLER/CONTROLLER", stepSeconds))
            << controller->transcript();
        ASSERT_TRUE(controlled->waitFor("-> CONNECTED_CONTROLLED/CONTROLLED", stepSeconds))
            << controlled->transcript();
    }
    // The side never left its session.
    static void expectSessionKept(ChildProcess& side) {
        for (const auto& line : side.lines()) {
            EXPECT_EQ(line.text.find("session CONNECTED_"), std::string::npos) << line.text;
            EXPECT_EQ(line.text.find("session_serial=2"), std::string::npos) << line.text;
        }
    }
    // Both end as asked.
    void endBoth() {
        ASSERT_EQ(::kill(controllerPID, SIGTERM), 0);
        ASSERT_EQ(::kill(controlledPID, SIGTERM), 0);
        EXPECT_EQ(controller->finish(20), 0) << controller->transcript();
        EXPECT_EQ(controlled->finish(20), 0) << controlled->transcript();
    }

    HeadlessGnomeSession* gnome = nullptr;
    std::unique_ptr<NetworkNamespacePair> links;
    std::unique_ptr<GnomeDesk> desk;
    std::unique_ptr<ChildProcess> controlled;
    std::unique_ptr<ChildProcess> controller;
    pid_t controllerPID = -1;
    pid_t controlledPID = -1;
};

TEST_F(DesktopRecoveryTest, TheClipboardWorksAgainAfterXWaylandIsKilledAndKavroGoesOn) {
    for (const char* tool : {"wl-copy", "wl-paste", "xclip"}) {
        if (!runProcess({"sh", "-c", std::string("command -v ") + tool}).succeeded()) {
            GTEST_SKIP() << tool << " is not installed";
        }
    }
    XvfbDisplay xvfb(XvfbDisplay::Options{640, 480});
    KAVRO_REQUIRE_XVFB(xvfb);
    startAndConnect({"DISPLAY=" + xvfb.display()});
    if (HasFatalFailure()) return;
    ASSERT_TRUE(controlled->waitFor("[CLIP] [bg] ready generation=", stepSeconds))
        << controlled->transcript();

    const auto wayland = gnome->environment();
    const std::vector<std::string> x11 = {"DISPLAY=" + xvfb.display()};
    const auto crossBothWays = [&](const std::string& fromDesktop, const std::string& fromController) {
        ASSERT_TRUE(runWith(wayland, {"wl-copy", fromDesktop}).succeeded());
        EXPECT_TRUE(waitForOutput(
            [&] {
                return runWith(x11, {"xclip", "-selection", "clipboard", "-o"});
            },
            fromDesktop, stepSeconds))
            << "the desktop's copy did not reach the controller";
        ASSERT_TRUE(runWith(x11, {"xclip", "-selection", "clipboard", "-i"}, fromController).succeeded());
        EXPECT_TRUE(waitForOutput(
            [&] {
                return runWith(wayland, {"wl-paste", "--no-newline"});
            },
            fromController, stepSeconds))
            << "the controller's copy did not reach the desktop";
    };
    crossBothWays("before the crash", "answered before");
    if (HasFatalFailure()) return;

    // XWayland dies; the desktop starts it again when an X client connects, here kavro's own as
    // they reconnect (its clipboard's among them): nothing of the test's uses X meanwhile.
    const pid_t first = gnome->xwaylandProcess();
    ASSERT_GT(first, 0);
    const size_t from = controlled->lines().size();
    ASSERT_TRUE(gnome->killXWayland());
    EXPECT_TRUE(controlled->waitFor("server=xwayland action=continue", stepSeconds, from));
    EXPECT_TRUE(waitUntil([&] { return gnome->xwaylandProcess() > 0; }, stepSeconds))
        << "nothing connected to XWayland again";
    EXPECT_NE(gnome->xwaylandProcess(), first);
    EXPECT_TRUE(processAlive(controlledPID)) << "kavro ended with XWayland";

    crossBothWays("after the crash", "answered after");
    EXPECT_TRUE(processAlive(controlledPID));
    expectSessionKept(*controlled);
    expectSessionKept(*controller);
    endBoth();
}

// Both kavro processes reach the desktop's sound through PipeWire's PulseAudio server: the
// controlled side records the default sink, the controller plays into a sink of its own (so that
// it never records itself). PipeWire, its session manager and its PulseAudio server are ended and
// started again; the tone played next is heard at the controller again, the controlled side still
// in the same session (the picture, whose share the desktop ends with PipeWire, is the portal's
// to bring back).
TEST_F(DesktopRecoveryTest, SoundIsHeardAgainAfterPipeWireRestarts) {
    for (const char* tool : {"pacat", "parec", "pactl"}) {
        if (!runProcess({"sh", "-c", std::string("command -v ") + tool}).succeeded()) {
            GTEST_SKIP() << tool << " is not installed";
        }
    }
    const std::string server = "--server=" + gnome->pulseServer();
    const std::string playSink = "kvplay";
    const auto loadPlaySink = [&] {
        return waitUntil(
            [&] {
                return runProcess({"pactl", server, "load-module", "module-null-sink",
                                   "sink_name=" + playSink, "rate=48000", "channels=2"})
                    .succeeded();
            },
            stepSeconds);
    };
    ASSERT_TRUE(loadPlaySink());
    startAndConnect({"PULSE_SERVER=" + gnome->pulseServer(), "PULSE_SINK=" + playSink});
    if (HasFatalFailure()) return;
    ASSERT_TRUE(controller->waitFor("AudioQueue started generation=", stepSeconds))
        << controller->transcript();
    ASSERT_TRUE(controlled->waitFor("first PCM generation=", stepSeconds)) << controlled->transcript();

    const auto hear = [&](double seconds) {
        return playToneAndRecord({"parec", server, "-d", playSink + ".monitor"},
                                 {"pacat", server, "-d", HeadlessGnomeSession::sinkName}, 1000, 0.5, seconds);
    };
    const HeardTone before = hear(3.0);
    ASSERT_TRUE(before.played) << before.playerError;
    ASSERT_GE(before.heard.onsetFrame, 0) << "nothing heard before the restart\n" << controller->transcript();

    const size_t controlledFrom = controlled->lines().size();
    const size_t controllerFrom = controller->lines().size();
    desk.reset();  // its screen cast ends with PipeWire
    ASSERT_TRUE(gnome->restartPipeWire()) << gnome->failure();
    ASSERT_TRUE(loadPlaySink());
    // Long enough to hear it after the reopening; how soon that was is recorded, not asserted.
    const HeardTone after = hear(8.0);
    ASSERT_TRUE(after.played) << after.playerError;
    ASSERT_GE(after.heard.onsetFrame, 0) << "nothing heard after PipeWire restarted\n"
                                         << controlled->transcript() << controller->transcript();
    EXPECT_NEAR(after.heard.dominantFrequency, 1000, 10);
    RecordProperty("heard_after_s",
                   std::to_string(static_cast<double>(after.heard.onsetFrame) / 48000 - 0.5));
    EXPECT_TRUE(controlled->waitFor("reopened generation=", stepSeconds, controlledFrom));
    EXPECT_TRUE(controller->waitFor("reason=retry after", stepSeconds, controllerFrom));
    // The controlled side has asked the desktop to share its screen again; a person answers.
    desk = std::make_unique<GnomeDesk>(*gnome);
    ASSERT_TRUE(desk->isReady()) << desk->failure();
    std::string failure;
    EXPECT_TRUE(answerRemoteDesktopDialog(*desk, true, failure)) << failure;
    // The picture stopped with PipeWire, and the controller may have asked for it again; the
    // controlled side kept its session throughout.
    expectSessionKept(*controlled);
    endBoth();
}

}  // namespace
}  // namespace kavro::test
