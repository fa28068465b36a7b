#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "session/LinkPortGuard.h"
#include "session/SessionFixture.h"
#include "support/fakes/FakeProcessTable.h"

namespace kavro::test {
namespace {

using platform::PortHolder;
using platform::PortProtocol;
using platform::ProcessInfo;
using testing::ElementsAre;

const std::string kavroPath = "/usr/bin/kavro";

PortHolder heldBy(uint32_t uid, const std::string& user, std::optional<ProcessInfo> process) {
    return PortHolder{uid, user, std::move(process)};
}

TEST(LinkPortGuardRules, WhoMayHoldAPortASessionListensOn) {
    const ProcessInfo self{100, 1000, kavroPath, {kavroPath}};
    const ProcessInfo otherKavro{200, 1000, kavroPath, {kavroPath, "--session-server"}};
    const ProcessInfo helper{300, 0, kavroPath, {kavroPath, "--loginwindow-helper"}};
    const ProcessInfo squatter{400, 1001, "/usr/bin/python3", {"python3", "squat.py"}};
    struct Case {
        const char* name;
        std::optional<PortHolder> holder;
        uint16_t port;
        bool helperRuns;
        PortHolding expected;
    };
    const Case cases[] = {
        {"nobody", std::nullopt, 5000, false, PortHolding::free},
        {"this process", heldBy(1000, "ana", self), 6000, false, PortHolding::own},
        {"kavro of the same user", heldBy(1000, "ana", otherKavro), 6000, false, PortHolding::awaited},
        {"kavro of another user", heldBy(1001, "ben", ProcessInfo{201, 1001, kavroPath, {kavroPath}}), 5000,
         false, PortHolding::foreign},
        {"another program of the same user", heldBy(1000, "ana", ProcessInfo{202, 1000, "/bin/nc", {"nc"}}),
         5000, false, PortHolding::foreign},
        {"another account's program", heldBy(1001, "ben", squatter), 5000, false, PortHolding::foreign},
        {"the helper on a port it hands over", heldBy(0, "root", helper), 5000, true, PortHolding::awaited},
        {"the helper on the video port", heldBy(0, "root", helper), 6000, true, PortHolding::foreign},
        {"root's unseen socket while the helper runs", heldBy(0, "root", std::nullopt), 5002, true,
         PortHolding::awaited},
        {"root's unseen socket without a helper", heldBy(0, "root", std::nullopt), 5002, false,
         PortHolding::foreign},
        {"another account's unseen socket", heldBy(1001, "ben", std::nullopt), 5000, true,
         PortHolding::foreign},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(classifyPortHolder(c.holder, self, c.port, c.helperRuns), c.expected) << c.name;
    }
    EXPECT_EQ(heldPortText(5000, heldBy(1001, "ben", squatter)),
              "port 5000 on the link is held by pid 400 user ben");
    EXPECT_EQ(heldPortText(5002, heldBy(0, "root", std::nullopt)),
              "port 5002 on the link is held by pid unknown user root");
}

class LinkPortGuardSessionTest : public SessionFixture {
  protected:
    void SetUp() override {
        table->addKavro(::getpid(), {}, kavroPath, 1000);
        processes = table;
        build();
    }
    // This process listens on the port.
    void own(PortProtocol protocol, uint16_t port) {
        table->setPortHolder(protocol, port, heldBy(1000, "ana", table->process(::getpid())));
    }
    void squat(PortProtocol protocol, uint16_t port) {
        table->setPortHolder(
            protocol, port,
            heldBy(65534, "nobody", ProcessInfo{4242, 65534, "/usr/bin/python3", {"python3"}}));
    }

    std::shared_ptr<FakeProcessTable> table = std::make_shared<FakeProcessTable>();
};

TEST_F(LinkPortGuardSessionTest, AControllerWhosePortsAreHeldSendsNoRequest) {
    struct Case {
        PortProtocol protocol;
        uint16_t port;
    };
    for (const Case c : {Case{PortProtocol::tcp, 6000}, Case{PortProtocol::udp, 7001}}) {
        SCOPED_TRACE(c.port);
        build();
        control->sent.clear();
        own(PortProtocol::tcp, 6000);
        own(PortProtocol::udp, 7001);
        squat(c.protocol, c.port);
        linkUp({discovered("ROVU-MAC-peer-CD34", peerAddress)});
        video->calls.clear();

        session->connectSelectedPeer();
        const std::string text =
            "port " + std::to_string(c.port) + " on the link is held by pid 4242 user nobody";
        EXPECT_TRUE(control->sent.empty()) << "the peer is never told where to send";
        EXPECT_EQ(state(), SessionState::error);
        EXPECT_EQ(role(), SessionRole::none);
        EXPECT_EQ(message(), text);
        EXPECT_FALSE(session->isRequestInProgress());
        EXPECT_EQ(video->calls.back(), "video.stop reason=link port held");
        EXPECT_EQ(log.messages("SESSION][PORTS", "ERROR").back(),
                  text + " generation=" + std::to_string(generationValue()) + " action=no-session");

        // Once the port is this process's again, Connect works.
        own(c.protocol, c.port);
        session->connectSelectedPeer();
        EXPECT_EQ(control->verbs(), std::vector<std::string>{"ROVU_CONTROL_REQUEST"});
        EXPECT_EQ(state(), SessionState::connectingController);
    }
}

TEST_F(LinkPortGuardSessionTest, AControlledSideWhosePortsAreHeldEndsTheSessionAndTellsThePeer) {
    for (const uint16_t port : {uint16_t{5000}, uint16_t{5002}}) {
        SCOPED_TRACE(port);
        build();
        control->sent.clear();
        own(PortProtocol::tcp, 5000);
        own(PortProtocol::tcp, 5002);
        squat(PortProtocol::tcp, port);
        linkUp();
        deliverRequest(identity("ROVU-MAC-peer-CD34"));
        const std::string text =
            "port " + std::to_string(port) + " on the link is held by pid 4242 user nobody";
        EXPECT_EQ(state(), SessionState::disconnecting);
        ASSERT_EQ(control->count("ROVU_CONTROL_STOP"), 1u);
        EXPECT_EQ(controlledVideo->calls.back(), "controlledVideo.stop reason=session disconnect");
        control->last("ROVU_CONTROL_STOP").completion(FakeControlChannel::tcp());
        main->runPending();
        EXPECT_EQ(message(), "Disconnected: " + text);
        // Logged for the session's generation; the disconnect moved it on by one.
        EXPECT_EQ(log.messages("SESSION][PORTS", "ERROR").back(),
                  text + " generation=" + std::to_string(generationValue() - 1) + " action=end");
    }
}

// The login-window helper hands the service ports over after the session has begun: the channel
// waits for them, and a program that takes a port in between ends the session.
TEST_F(LinkPortGuardSessionTest, PortsHeldByTheHelperAreWaitedForUntilAnotherProgramTakesThem) {
    const ProcessInfo helper{300, 0, kavroPath, {kavroPath, "--loginwindow-helper"}};
    table->setPortHolder(PortProtocol::tcp, 5000, heldBy(0, "root", helper));
    own(PortProtocol::tcp, 5002);
    linkUp();
    connectAsControlled(identity("ROVU-MAC-peer-CD34"));
    ASSERT_EQ(state(), SessionState::connectedControlled);

    main->advance(LinkPortGuard::recheckSeconds * 4);
    EXPECT_EQ(state(), SessionState::connectedControlled) << "the helper still has it";
    table->setPortHolder(PortProtocol::tcp, 5000, std::nullopt);  // released, not yet bound again
    main->advance(LinkPortGuard::recheckSeconds);
    EXPECT_EQ(state(), SessionState::connectedControlled);

    squat(PortProtocol::tcp, 5000);
    main->advance(LinkPortGuard::recheckSeconds);
    EXPECT_EQ(state(), SessionState::disconnecting);
    EXPECT_EQ(control->count("ROVU_CONTROL_STOP"), 1u);
    EXPECT_THAT(log.messages("SESSION][PORTS", "ERROR"),
                ElementsAre("port 5000 on the link is held by pid 4242 user nobody generation=1 action=end"));

    control->last("ROVU_CONTROL_STOP").completion(FakeControlChannel::tcp());
    main->runPending();

    // Once the ports are this process's own, nobody looks any more.
    build();
    own(PortProtocol::tcp, 5000);
    own(PortProtocol::tcp, 5002);
    connectAsControlled(identity("ROVU-MAC-peer-CD34"));
    squat(PortProtocol::tcp, 5000);
    main->advance(LinkPortGuard::recheckSeconds * 4);
    EXPECT_EQ(state(), SessionState::connectedControlled);
}

// Seen from the desktop application, root's sockets have no process: the helper is looked for
// among the processes, and once found asked about by its id on each later look.
TEST_F(LinkPortGuardSessionTest, AnUnseenRootHolderIsWaitedForWhileTheHelperItFoundRuns) {
    table->addKavro(300, {"--loginwindow-helper"}, kavroPath, 0);
    table->setPortHolder(PortProtocol::tcp, 5000, heldBy(0, "root", std::nullopt));
    own(PortProtocol::tcp, 5002);
    linkUp();
    connectAsControlled(identity("ROVU-MAC-peer-CD34"));
    ASSERT_EQ(state(), SessionState::connectedControlled);

    table->listable = false;  // no further walk succeeds: the helper is known by its id
    main->advance(LinkPortGuard::recheckSeconds * 4);
    EXPECT_EQ(state(), SessionState::connectedControlled) << "the helper found first still runs";

    table->listable = true;  // a helper started again under another id is found again
    table->setAlive(300, false);
    table->addKavro(301, {"--loginwindow-helper"}, kavroPath, 0);
    main->advance(LinkPortGuard::recheckSeconds * 2);
    EXPECT_EQ(state(), SessionState::connectedControlled) << "the new helper is found";

    table->setAlive(301, false);
    main->advance(LinkPortGuard::recheckSeconds);
    EXPECT_EQ(state(), SessionState::disconnecting) << "without a helper, root's socket is foreign";
    EXPECT_THAT(
        log.messages("SESSION][PORTS", "ERROR"),
        ElementsAre("port 5000 on the link is held by pid unknown user root generation=1 action=end"));
}

}  // namespace
}  // namespace kavro::test
