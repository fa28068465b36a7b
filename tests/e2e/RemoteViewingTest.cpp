// Remote viewing end to end with real processes: the controlled side is the
// headless kavro executable (KAVRO_HEADLESS=1), capturing a private Xvfb screen painted
// with four quadrant colours, in one network namespace; the controller is the
// RemoteController driver (a composition root pressing its main button) in
// the other. They find each other by discovery over the veth link.
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>

#include "support/PaintedDisplayLinkTest.h"
#include "support/net/NetworkNamespace.h"
#include "support/x11/XvfbDisplay.h"

namespace kavro::test {
namespace {

const std::string kavroPath = KAVRO_EXECUTABLE;
const std::string controllerPath = KAVRO_REMOTE_CONTROLLER;
constexpr double stepSeconds = 30;

class RemoteViewingTest : public PaintedDisplayLinkTest {
  protected:
    std::unique_ptr<ChildProcess> startControlled() {
        return links->spawn(links->peerName(), {"env", "DISPLAY=" + xvfb->display(), "KAVRO_HEADLESS=1",
                                                "KAVRO_DIAGNOSTIC_MODE=1", kavroPath});
    }
    std::unique_ptr<ChildProcess> startController() {
        return links->spawn(links->localName(), {"env", "KAVRO_DIAGNOSTIC_MODE=1", controllerPath});
    }

    // Waits for the fragments in this order, each after the previous one.
    static void expectInOrder(ChildProcess& process, size_t from, const std::vector<std::string>& fragments) {
        for (const auto& fragment : fragments) {
            auto found = waitIndex(process, fragment, from);
            ASSERT_TRUE(found) << "missing \"" << fragment << "\" in\n" << process.transcript();
            from = *found + 1;
        }
    }
    static std::optional<size_t> waitIndex(ChildProcess& process, const std::string& fragment, size_t from) {
        if (!process.waitFor(fragment, stepSeconds, from)) return std::nullopt;
        const auto lines = process.lines();
        for (size_t i = from; i < lines.size(); ++i) {
            if (lines[i].text.find(fragment) != std::string::npos) return i;
        }
        return std::nullopt;
    }
    static pid_t kavroPID(ChildProcess& process) {
        auto line = process.waitFor("primary UI lock acquired pid=", stepSeconds);
        if (!line) return -1;
        std::smatch match;
        std::regex_search(line->text, match, std::regex("pid=([0-9]+)"));
        return match.empty() ? -1 : std::stoi(match[1]);
    }
    static size_t mark(ChildProcess& process) { return process.lines().size(); }
};

TEST_F(RemoteViewingTest, ConnectViewDisconnectFromEitherSideAndSurviveAnOutage) {
    auto controlled = startControlled();
    auto controller = startController();
    ASSERT_TRUE(controlled->started() && controller->started());
    const pid_t firstKavro = kavroPID(*controlled);
    ASSERT_GT(firstKavro, 0) << controlled->transcript();

    // Discovery over the link: no address is given to either side.
    expectInOrder(*controller, 0, {"E2E READY", "E2E STATE PEER_FOUND NONE"});
    ASSERT_TRUE(controlled->waitFor("inventory interface=kvlink0 10.77.0.2/", stepSeconds))
        << controlled->transcript();

    const auto connect = [&](ChildProcess& kavro) {
        const size_t controllerFrom = mark(*controller);
        const size_t controlledFrom = mark(kavro);
        controller->send("press");
        expectInOrder(
            *controller, controllerFrom,
            {"E2E STATE CONNECTING_CONTROLLER CONTROLLER", "E2E STATE CONNECTED_CONTROLLER CONTROLLER"});
        expectInOrder(kavro, controlledFrom,
                      {"-> CONNECTING_CONTROLLED/CONTROLLED", "-> CONNECTED_CONTROLLED/CONTROLLED"});
        expectInOrder(*controller, controllerFrom, {"pattern=ok"});
    };

    // 1. Connect and view the pattern.
    connect(*controlled);
    if (HasFatalFailure()) return;

    // 2. The controller disconnects: both sides return to PEER_FOUND.
    {
        const size_t controllerFrom = mark(*controller);
        const size_t controlledFrom = mark(*controlled);
        controller->send("press");
        expectInOrder(*controller, controllerFrom,
                      {"E2E STATE DISCONNECTING CONTROLLER", "E2E STATE PEER_FOUND NONE"});
        expectInOrder(
            *controlled, controlledFrom,
            {"verb=CONTROL_STOP", "action=grace-350ms", "-> DISCONNECTING/CONTROLLED", "-> PEER_FOUND/NONE"});
    }
    if (HasFatalFailure()) return;

    // 3. Again, and this time the controlled side disconnects (its main button).
    connect(*controlled);
    if (HasFatalFailure()) return;
    {
        const size_t controllerFrom = mark(*controller);
        const size_t controlledFrom = mark(*controlled);
        ASSERT_EQ(::kill(firstKavro, SIGUSR1), 0);
        expectInOrder(*controlled, controlledFrom, {"-> DISCONNECTING/CONTROLLED", "-> PEER_FOUND/NONE"});
        expectInOrder(
            *controller, controllerFrom,
            {"verb=CONTROL_STOP", "E2E STATE DISCONNECTING CONTROLLER", "E2E STATE PEER_FOUND NONE"});
    }
    if (HasFatalFailure()) return;

    // 4. Connected once more, the controlled process dies: outage, reconnect
    // requests, the lost discovery peer kept while the video channel waits.
    connect(*controlled);
    if (HasFatalFailure()) return;
    {
        const size_t controllerFrom = mark(*controller);
        ASSERT_EQ(::kill(firstKavro, SIGKILL), 0);
        controlled->finish(5);
        expectInOrder(*controller, controllerFrom,
                      {"E2E STATE RECONNECTING CONTROLLER",
                       "video reconnect request generation=", "video reconnect CONTROL_REQUEST #1",
                       "video reconnect CONTROL_REQUEST #2", "video reconnect CONTROL_REQUEST #3"});
        // Discovery may lose the peer before or after the video watchdog fires;
        // either way a channel is still up and the session is kept.
        const auto kept = waitIndex(*controller, "udp discovery timeout ignored", controllerFrom);
        ASSERT_TRUE(kept) << controller->transcript();
        const std::string line = controller->lines()[*kept].text;
        EXPECT_NE(line.find("role=CONTROLLER"), std::string::npos) << line;
        EXPECT_NE(line.find("action=keep-session"), std::string::npos) << line;
    }
    if (HasFatalFailure()) return;

    // 5. A new controlled process on the same address answers the controller's
    // repeated requests: the session comes back without a new connect.
    {
        const size_t controllerFrom = mark(*controller);
        auto replacement = startControlled();
        expectInOrder(*replacement, 0,
                      {"-> CONNECTING_CONTROLLED/CONTROLLED", "-> CONNECTED_CONTROLLED/CONTROLLED"});
        expectInOrder(*controller, controllerFrom,
                      {"E2E STATE CONNECTED_CONTROLLER CONTROLLER", "pattern=ok"});
        if (HasFatalFailure()) return;

        const size_t endFrom = mark(*controller);
        controller->send("press");
        expectInOrder(*controller, endFrom,
                      {"E2E STATE DISCONNECTING CONTROLLER", "E2E STATE PEER_FOUND NONE"});
        expectInOrder(*replacement, 0, {"-> PEER_FOUND/NONE"});
        const pid_t second = kavroPID(*replacement);
        ASSERT_GT(second, 0);
        ASSERT_EQ(::kill(second, SIGTERM), 0);
        EXPECT_EQ(replacement->finish(20), 0) << replacement->transcript();
    }
    controller->send("quit");
    EXPECT_EQ(controller->finish(20), 0) << controller->transcript();
    EXPECT_TRUE(controller->waitFor("E2E EXIT", 1));
}

// The controller dies without a stop (killed, or its cable pulled): the
// controlled side ends the session once discovery has lost the controller and
// the video has stayed down for the bounded time, and then serves a request
// from another controller on the link.
TEST_F(RemoteViewingTest, ADeadControllerReleasesTheControlledSide) {
    // A third host on the link: a macvlan on the controller's end, in a namespace of its own.
    const std::string third = links->add("c");
    links->ip(links->localName(),
              {"link", "add", "kvmac0", "link", "kvlink0", "type", "macvlan", "mode", "bridge"});
    links->ip(links->localName(), {"link", "set", "kvmac0", "netns", third});
    links->ip(third, {"link", "set", "kvmac0", "name", "kvlink0"});
    links->ip(third, {"addr", "add", "10.77.0.3/24", "dev", "kvlink0"});
    links->ip(third, {"link", "set", "kvlink0", "up"});

    auto controlled = startControlled();
    auto controller = startController();
    ASSERT_TRUE(controlled->started() && controller->started());
    const auto ready = controller->waitFor("E2E READY pid=", stepSeconds);
    ASSERT_TRUE(ready) << controller->transcript();
    const pid_t controllerPID = std::stoi(ready->text.substr(ready->text.find("pid=") + 4));
    expectInOrder(*controller, 0, {"E2E STATE PEER_FOUND NONE"});
    controller->send("press");
    expectInOrder(*controlled, 0, {"-> CONNECTED_CONTROLLED/CONTROLLED"});
    if (HasFatalFailure()) return;

    const size_t from = mark(*controlled);
    ASSERT_EQ(::kill(controllerPID, SIGKILL), 0);
    controller->finish(5);
    expectInOrder(*controlled, from,
                  {"udp discovery timeout ignored", "udp discovery timeout and video down",
                   "reason=peer offline", "-> DISCONNECTING/CONTROLLED"});
    if (HasFatalFailure()) return;

    const size_t released = mark(*controlled);
    auto second = links->spawn(third, {"env", "KAVRO_DIAGNOSTIC_MODE=1", controllerPath});
    expectInOrder(*second, 0, {"E2E READY", "E2E STATE PEER_FOUND NONE"});
    second->send("press");
    expectInOrder(*second, 0, {"E2E STATE CONNECTED_CONTROLLER CONTROLLER", "pattern=ok"});
    expectInOrder(*controlled, released,
                  {"control request accepted generation=", "-> CONNECTED_CONTROLLED/CONTROLLED"});
    EXPECT_TRUE(controlled->waitFor("role=controlled peer=10.77.0.3", 1, released))
        << controlled->transcript();
    for (const auto& line : controlled->lines()) {
        EXPECT_EQ(line.text.find("ignored CONTROL_REQUEST while another peer is active"), std::string::npos)
            << line.text;
    }
    second->send("quit");
    EXPECT_EQ(second->finish(20), 0) << second->transcript();
    const pid_t kavro = kavroPID(*controlled);
    ASSERT_GT(kavro, 0);
    ASSERT_EQ(::kill(kavro, SIGTERM), 0);
    EXPECT_EQ(controlled->finish(20), 0) << controlled->transcript();
}

}  // namespace
}  // namespace kavro::test
