// An X server that ends during a session, as a logout or a display-manager
// restart ends it: two headless kavro processes, each on an Xvfb of its own and
// in its own network namespace, connected through the controller's main button
// (SIGUSR1). When either side's server goes away, that process ends by itself,
// in order, with status 1 and "X display lost" in its log, never by a signal,
// and without a report from the sanitizers; its peer sees its channels close.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <regex>

#include "support/net/NetworkNamespace.h"
#include "support/x11/XvfbDisplay.h"

namespace kavro::test {
namespace {

const std::string kavroPath = KAVRO_EXECUTABLE;
constexpr double stepSeconds = 60;

class DisplayLossTest : public testing::TestWithParam<bool> {
  protected:
    void SetUp() override {
        controlledScreen = std::make_unique<XvfbDisplay>(XvfbDisplay::Options{xvfbWidth, xvfbHeight});
        KAVRO_REQUIRE_XVFB(*controlledScreen);
        controllerScreen = std::make_unique<XvfbDisplay>(XvfbDisplay::Options{xvfbWidth, xvfbHeight});
        KAVRO_REQUIRE_XVFB(*controllerScreen);
        std::string reason;
        links = NetworkNamespacePair::create(reason);
        if (!links) GTEST_SKIP() << reason;
    }

    std::unique_ptr<ChildProcess> start(const std::string& space, const XvfbDisplay& screen) {
        return links->spawn(space, {"env", "DISPLAY=" + screen.display(), "KAVRO_HEADLESS=1",
                                    "KAVRO_DIAGNOSTIC_MODE=1", kavroPath});
    }
    static pid_t kavroPID(ChildProcess& process) {
        const auto line = process.waitFor("primary UI lock acquired pid=", stepSeconds);
        if (!line) return -1;
        std::smatch match;
        std::regex_search(line->text, match, std::regex("pid=([0-9]+)"));
        return match.empty() ? -1 : std::stoi(match[1]);
    }

    std::unique_ptr<XvfbDisplay> controlledScreen;
    std::unique_ptr<XvfbDisplay> controllerScreen;
    std::unique_ptr<NetworkNamespacePair> links;
};

TEST_P(DisplayLossTest, TheSideWhoseServerEndsExitsInOrder) {
    const bool controllerLoses = GetParam();
    auto controlled = start(links->peerName(), *controlledScreen);
    auto controller = start(links->localName(), *controllerScreen);
    const pid_t controllerPID = kavroPID(*controller);
    ASSERT_GT(controllerPID, 0) << controller->transcript();
    ASSERT_GT(kavroPID(*controlled), 0) << controlled->transcript();
    ASSERT_TRUE(controller->waitFor("peers=1", stepSeconds)) << controller->transcript();

    ::kill(controllerPID, SIGUSR1);
    ASSERT_TRUE(controller->waitFor("-> CONNECTED_CONTROLLER/CONTROLLER", stepSeconds))
        << controller->transcript();
    ASSERT_TRUE(controlled->waitFor("-> CONNECTED_CONTROLLED/CONTROLLED", stepSeconds))
        << controlled->transcript();
    // Every X connection of a session is open: capture, the paste key monitor of the clipboard's
    // session, the clipboard itself.
    for (ChildProcess* side : {controller.get(), controlled.get()}) {
        ASSERT_TRUE(side->waitFor("[CLIP] [bg] ready generation=", stepSeconds)) << side->transcript();
    }

    auto& losing = controllerLoses ? controller : controlled;
    auto& staying = controllerLoses ? controlled : controller;
    const size_t stayingFrom = staying->lines().size();
    (controllerLoses ? controllerScreen : controlledScreen).reset();
    const auto ended = std::chrono::steady_clock::now();

    EXPECT_EQ(losing->finish(stepSeconds), 1) << losing->transcript();
    EXPECT_LT(std::chrono::steady_clock::now() - ended, std::chrono::seconds(30));
    const std::string transcript = losing->transcript();
    EXPECT_NE(transcript.find("X display lost reason="), std::string::npos) << transcript;
    for (const char* report : {"AddressSanitizer", "LeakSanitizer", "runtime error:"}) {
        EXPECT_EQ(transcript.find(report), std::string::npos) << report << "\n" << transcript;
    }
    // The peer sees the channels close, as for any stop of its peer, and leaves its connected state
    // (a controller to reconnect, a controlled side to end the session).
    const std::string connected = controllerLoses ? "session CONNECTED_CONTROLLED/CONTROLLED -> "
                                                  : "session CONNECTED_CONTROLLER/CONTROLLER -> ";
    EXPECT_TRUE(staying->waitFor(connected, stepSeconds, stayingFrom)) << staying->transcript();
}

INSTANTIATE_TEST_SUITE_P(EitherSide, DisplayLossTest, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "ControllerLosesItsServer"
                                                           : "ControlledLosesItsServer");
                         });

}  // namespace
}  // namespace kavro::test
