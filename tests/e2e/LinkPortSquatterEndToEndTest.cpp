// Another account's program holds a link port before Kavro starts, on either
// side: two windowed kavro processes as a person runs them, one click on
// Connect. The ports are fixed by the peer's protocol, so Kavro cannot move
// them; what it must do is never let the peer send there: the session does not
// start (or ends before its first frame), the state panel's message and the log
// name the port and its holder, and the squatter gets no connection of the
// controlled screen and no key.
#include <gtest/gtest.h>

#include <regex>

#include "WindowedPeersTest.h"
#include "XTestKeys.h"
#include "support/x11/XvfbDesk.h"

namespace kavro::test {
namespace {

const std::string squatterPath = KAVRO_PORT_SQUATTER;

class LinkPortSquatterTest : public WindowedPeersTest {
  protected:
    // The squatter, as nobody, on address:port inside the namespace; its process id.
    int32_t squat(const std::string& space, const std::string& address, uint16_t port) {
        squatter = links->spawn(space, {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                        squatterPath, address, std::to_string(port)});
        const auto listening = squatter->waitFor("SQUATTER LISTENING pid=", stepSeconds);
        EXPECT_TRUE(listening) << squatter->transcript();
        if (!listening) return -1;
        std::smatch match;
        std::regex_search(listening->text, match, std::regex("pid=([0-9]+) uid=65534"));
        EXPECT_FALSE(match.empty()) << listening->text;
        return match.empty() ? -1 : std::stoi(match[1]);
    }
    void TearDown() override { endPeers(controller, controlled); }

    std::unique_ptr<ChildProcess> squatter;
    std::unique_ptr<ChildProcess> controller;
    std::unique_ptr<ChildProcess> controlled;
};

TEST_F(LinkPortSquatterTest, AVideoPortHeldOnTheControllerStartsNoSession) {
    const int32_t holder = squat(links->localName(), NetworkNamespacePair::localAddress, 6000);
    ASSERT_GT(holder, 0);
    controlled = startKavro(links->peerName(), *controlledScreen);
    controller = startKavro(links->localName(), *controllerScreen);
    std::optional<WindowGeometry> window;
    pressConnect(*controller, controlled.get(), window);
    if (HasFatalFailure()) return;

    const std::string text =
        "port 6000 on the link is held by pid " + std::to_string(holder) + " user nobody";
    EXPECT_TRUE(logged(*controller, "SESSION][PORTS", text, stepSeconds)) << controller->transcript();
    EXPECT_TRUE(controller->waitFor("-> ERROR/NONE", stepSeconds));
    EXPECT_TRUE(logged(*controller, "RUNTIME", "message=" + text, stepSeconds))
        << "the state panel's message";
    // No request went out: the peer never learnt where to send its screen.
    EXPECT_FALSE(controller->waitFor("[VIDEO][REQUEST]", 0));
    EXPECT_FALSE(controlled->waitFor("verb=CONTROL_REQUEST", 0)) << controlled->transcript();
    EXPECT_FALSE(squatter->waitFor("SQUATTER ACCEPTED", 0)) << squatter->transcript();
}

TEST_F(LinkPortSquatterTest, AnInputPortHeldOnTheControlledSideEndsTheSessionBeforeItsFirstFrame) {
    const int32_t holder = squat(links->peerName(), NetworkNamespacePair::peerAddress, 5000);
    ASSERT_GT(holder, 0);
    controlled = startKavro(links->peerName(), *controlledScreen);
    controller = startKavro(links->localName(), *controllerScreen);
    std::optional<WindowGeometry> window;
    const size_t controllerFrom = mark(*controller);
    pressConnect(*controller, controlled.get(), window);
    if (HasFatalFailure()) return;
    // Keys typed into the controller's window while it tries.
    for (unsigned int key : {38u, 56u, 54u}) {  // a, b, c
        fakeKeyCode(controllerScreen->display(), key, true);
        fakeKeyCode(controllerScreen->display(), key, false);
    }

    const std::string text =
        "port 5000 on the link is held by pid " + std::to_string(holder) + " user nobody";
    EXPECT_TRUE(logged(*controlled, "SESSION][PORTS", text, stepSeconds)) << controlled->transcript();
    EXPECT_TRUE(logged(*controlled, "RUNTIME", "message=Disconnected: " + text, stepSeconds))
        << "the state panel's message";
    // The peer is told the session ended and goes back to its peer list.
    EXPECT_TRUE(controller->waitFor("-> PEER_FOUND/NONE", stepSeconds, controllerFrom))
        << controller->transcript();
    EXPECT_FALSE(controlled->waitFor("first controlled video frame", 0));
    EXPECT_FALSE(controller->waitFor("-> CONNECTED_CONTROLLER", 0, controllerFrom));

    // The controller's input client may have reached the squatter (it dials before it asks) and
    // said hello; it left with the session. Once every connection it made has ended, everything
    // it sent has been read, and none of it was a key.
    auto count = [&](const std::string& fragment) {
        size_t n = 0;
        for (const auto& line : squatter->lines()) n += line.text.find(fragment) != std::string::npos;
        return n;
    };
    const size_t accepted = count("SQUATTER ACCEPTED");
    waitFor([&] { return count("SQUATTER CLOSED") >= accepted; }, stepSeconds, 0.05);
    EXPECT_GE(count("SQUATTER CLOSED"), accepted) << squatter->transcript();
    for (const auto& line : squatter->lines()) {
        if (line.text.find("SQUATTER RECORD") == std::string::npos) continue;
        // (Its hello and the keyboard-state record it sends as it leaves carry no key.)
        EXPECT_NE(line.text, "SQUATTER RECORD type=4") << "a key reached the squatter";
    }
}

}  // namespace
}  // namespace kavro::test
