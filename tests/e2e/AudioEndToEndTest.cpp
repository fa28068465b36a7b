// System sound end to end with real processes: two kavro desktop applications
// without windows in two network namespaces, each with its own PulseAudio
// server and null sink. A 1 kHz tone played into the controlled side's sink
// is captured by its kavro, sent over the link and played by the controller's
// kavro; the test records the controller's sink monitor and checks the tone.
// Either sound server may be killed and started again during the session: the
// tone is heard again without a new connect.
#include <gtest/gtest.h>
#include <signal.h>

#include <cmath>
#include <regex>
#include <thread>

#include "base/ProcessRunner.h"
#include "support/PulseAudioServer.h"
#include "support/net/NetworkNamespace.h"
#include "support/x11/XvfbDisplay.h"

namespace kavro::test {
namespace {

const std::string kavroPath = KAVRO_EXECUTABLE;
constexpr double stepSeconds = 30;
constexpr double toneAmplitude = 0.5;
constexpr double toneSeconds = 3.0;

class AudioEndToEndTest : public testing::Test {
  protected:
    void SetUp() override {
        KAVRO_REQUIRE_XVFB(xvfb);
        KAVRO_REQUIRE_PULSEAUDIO(controlledSound);
        KAVRO_REQUIRE_PULSEAUDIO(controllerSound);
        std::string reason;
        links = NetworkNamespacePair::create(reason);
        if (!links) GTEST_SKIP() << reason;
    }

    std::unique_ptr<ChildProcess> startKavro(const std::string& name, const PulseAudioServer& sound,
                                             bool withDisplay) {
        std::vector<std::string> arguments = {"env", "KAVRO_DIAGNOSTIC_MODE=1", "KAVRO_HEADLESS=1",
                                              sound.environmentEntry()};
        if (withDisplay) arguments.push_back("DISPLAY=" + xvfb.display());
        arguments.push_back(kavroPath);
        return links->spawn(name, arguments);
    }
    static pid_t kavroPID(ChildProcess& process) {
        auto line = process.waitFor("primary UI lock acquired pid=", stepSeconds);
        if (!line) return -1;
        std::smatch match;
        std::regex_search(line->text, match, std::regex("pid=([0-9]+)"));
        return match.empty() ? -1 : std::stoi(match[1]);
    }
    static void expect(ChildProcess& process, const std::string& fragment, size_t from = 0) {
        ASSERT_TRUE(process.waitFor(fragment, stepSeconds, from)) << "missing \"" << fragment << "\" in\n"
                                                                  << process.transcript();
    }
    // Both sides up and connected with the controller's button, sound flowing.
    void startAndConnect() {
        controlled = startKavro(links->peerName(), controlledSound, true);
        controller = startKavro(links->localName(), controllerSound, false);
        ASSERT_TRUE(controlled->started() && controller->started());
        controllerPID = kavroPID(*controller);
        controlledPID = kavroPID(*controlled);
        ASSERT_GT(controllerPID, 0) << controller->transcript();
        ASSERT_GT(controlledPID, 0) << controlled->transcript();
        expect(*controller, "peers=1 [vm@10.77.0.2]");
        if (HasFatalFailure()) return;

        // The connect button of the controller.
        ASSERT_EQ(::kill(controllerPID, SIGUSR1), 0);
        for (const char* fragment : {"-> CONNECTED_CONTROLLER/CONTROLLER", "first PCM generation=",
                                     "format changed generation=", "AudioQueue started generation="}) {
            expect(*controller, fragment);
        }
        for (const char* fragment :
             {"-> CONNECTED_CONTROLLED/CONTROLLED", "source=system-output", "first PCM generation="}) {
            expect(*controlled, fragment);
        }
    }
    // A tone played on the controlled side, as the controller's sink monitor records it.
    HeardTone playTone(double seconds) {
        return playToneAndListen(controllerSound,
                                 controlledSound.client("pacat", {"-d", PulseAudioServer::sinkName}), 1000,
                                 toneAmplitude, seconds);
    }

    XvfbDisplay xvfb;
    PulseAudioServer controlledSound;
    PulseAudioServer controllerSound;
    std::unique_ptr<NetworkNamespacePair> links;
    std::unique_ptr<ChildProcess> controlled;
    std::unique_ptr<ChildProcess> controller;
    pid_t controllerPID = -1;
    pid_t controlledPID = -1;
};

TEST_F(AudioEndToEndTest, ToneOnTheControlledSideIsHeardOnTheController) {
    startAndConnect();
    if (HasFatalFailure()) return;

    // Record the controller's sink while the tone plays on the controlled side.
    const HeardTone tone = playTone(toneSeconds);
    ASSERT_TRUE(tone.played) << tone.playerError;
    const SoundAnalysis& heard = tone.heard;
    ASSERT_GE(heard.onsetFrame, 0) << "the controller played nothing\n" << controller->transcript();
    EXPECT_NEAR(heard.dominantFrequency, 1000, 10);
    const double levelDecibels = 20 * std::log10(heard.rmsLevel / (toneAmplitude / std::sqrt(2.0)));
    EXPECT_NEAR(levelDecibels, 0, 3);
    EXPECT_LE(heard.longestGapMilliseconds, 50);
    RecordProperty("level_db", std::to_string(levelDecibels));
    RecordProperty("longest_gap_ms", std::to_string(heard.longestGapMilliseconds));

    // The controller ends the session: the audio channel goes down on both sides.
    const size_t controllerFrom = controller->lines().size();
    const size_t controlledFrom = controlled->lines().size();
    ASSERT_EQ(::kill(controllerPID, SIGUSR1), 0);
    expect(*controller, "-> PEER_FOUND/NONE", controllerFrom);
    expect(*controlled, "-> PEER_FOUND/NONE", controlledFrom);
    expect(*controlled, "audio=disconnected", controlledFrom);
    ASSERT_EQ(::kill(controllerPID, SIGTERM), 0);
    ASSERT_EQ(::kill(controlledPID, SIGTERM), 0);
    EXPECT_EQ(controller->finish(20), 0) << controller->transcript();
    EXPECT_EQ(controlled->finish(20), 0) << controlled->transcript();
}

// The controlled side's sound server is killed and started again mid-session, then the
// controller's: each time the tone played right after it is heard on the controller, in the same
// session, because the capture and the playback open their streams again by themselves.
TEST_F(AudioEndToEndTest, ToneIsHeardAgainAfterEitherSoundServerRestarts) {
    startAndConnect();
    if (HasFatalFailure()) return;
    // Long enough to hear it after the reopening; how soon that was is recorded, not asserted.
    constexpr double longToneSeconds = 8.0;
    const auto hearAfterRestart = [&](PulseAudioServer& server, ChildProcess& side, const char* reopened,
                                      const char* name) {
        const size_t from = side.lines().size();
        ASSERT_TRUE(server.restart()) << server.failure();
        const HeardTone tone = playTone(longToneSeconds);
        ASSERT_TRUE(tone.played) << tone.playerError;
        ASSERT_GE(tone.heard.onsetFrame, 0) << "nothing heard after the " << name << " server restarted\n"
                                            << side.transcript();
        EXPECT_NEAR(tone.heard.dominantFrequency, 1000, 10);
        expect(side, reopened, from);
        // The recording starts half a second before the tone.
        RecordProperty(std::string(name) + "_heard_after_s",
                       std::to_string(static_cast<double>(tone.heard.onsetFrame) / 48000 - 0.5));
    };
    hearAfterRestart(controlledSound, *controlled, "reopened generation=", "controlled");
    if (HasFatalFailure()) return;
    hearAfterRestart(controllerSound, *controller, "reason=retry after", "controller");
    if (HasFatalFailure()) return;
    // One session throughout: neither side left its connected state.
    for (ChildProcess* side : {controller.get(), controlled.get()}) {
        for (const auto& line : side->lines()) {
            EXPECT_EQ(line.text.find("session_serial=2"), std::string::npos) << line.text;
            EXPECT_EQ(line.text.find("session CONNECTED_"), std::string::npos) << line.text;
        }
    }
    ASSERT_EQ(::kill(controllerPID, SIGTERM), 0);
    ASSERT_EQ(::kill(controlledPID, SIGTERM), 0);
    EXPECT_EQ(controller->finish(20), 0) << controller->transcript();
    EXPECT_EQ(controlled->finish(20), 0) << controlled->transcript();
}

}  // namespace
}  // namespace kavro::test
