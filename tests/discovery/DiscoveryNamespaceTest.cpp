// Two discovery peers in two network namespaces joined by a veth pair named
// like the link (kvlink0, 10.77.0.0/24): each is its own process with its own
// HOME and host name, driven through tests/discovery/tools/DiscoveryPeer.
#include <gtest/gtest.h>

#include "LinkNamespaces.h"
#include "base/Text.h"

namespace kavro::test {

namespace {

using Seconds = std::chrono::duration<double>;

const std::string addressA = NetworkNamespacePair::localAddress;
const std::string addressB = NetworkNamespacePair::peerAddress;

class DiscoveryNamespaceTest : public testing::Test {
  protected:
    void SetUp() override {
        std::string reason;
        namespaces = LinkNamespaces::create(reason);
        if (!namespaces) GTEST_SKIP() << reason;
        a = namespaces->local();
        b = namespaces->peer();
    }

    std::unique_ptr<ChildProcess> peer(const std::string& name, const std::string& host,
                                       std::vector<std::string> extra = {}) {
        std::vector<std::string> arguments = {KAVRO_DISCOVERY_PEER, "peer", "--netns", name,
                                              "--hostname",         host};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        auto process = namespaces->spawn(name, arguments);
        EXPECT_TRUE(process->waitFor("EVENT started", 10)) << process->transcript();
        return process;
    }
    std::unique_ptr<ChildProcess> tool(const std::string& name, std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), {KAVRO_DISCOVERY_PEER});
        arguments.insert(arguments.begin() + 2, {"--netns", name});
        return namespaces->spawn(name, arguments);
    }

    std::unique_ptr<LinkNamespaces> namespaces;
    std::string a;
    std::string b;
};

}  // namespace

TEST_F(DiscoveryNamespaceTest, PeersFindEachOtherAndNoticeWhenOneStops) {
    auto alpha = peer(a, "alpha");
    auto bravo = peer(b, "bravo");
    const auto started = std::chrono::steady_clock::now();
    auto alphaSees = alpha->waitFor("EVENT peers n=1 [ROVU-MAC-bravo-", 10);
    auto bravoSees = bravo->waitFor("EVENT peers n=1 [ROVU-MAC-alpha-", 10);
    ASSERT_TRUE(alphaSees) << alpha->transcript();
    ASSERT_TRUE(bravoSees) << bravo->transcript();
    EXPECT_TRUE(contains(alphaSees->text, "@" + addressB + "]"));
    EXPECT_TRUE(contains(bravoSees->text, "@" + addressA + "]"));
    // Advertising starts half a second after the sockets open; generous for sanitizer builds.
    EXPECT_LT(Seconds(alphaSees->time - started).count(), 3.0);
    EXPECT_LT(Seconds(bravoSees->time - started).count(), 3.0);
    EXPECT_TRUE(alpha->waitFor("LOG", 1)) << "the peer's log lines reach the test";
    EXPECT_TRUE(
        alpha->waitFor("selected interface name=kvlink0 display=kvlink0 ip=10.77.0.1 mask=255.255.255.0", 1));

    bravo->send("stop-discovery");
    auto stopped = bravo->waitFor("EVENT discovery-stopped", 5);
    ASSERT_TRUE(stopped) << bravo->transcript();
    auto lost = alpha->waitFor("EVENT lost id=ROVU-MAC-bravo-", 10);
    ASSERT_TRUE(lost) << alpha->transcript();
    const double silence = Seconds(lost->time - stopped->time).count();
    EXPECT_GT(silence, 1.9);  // never before 2.5 s after its last advertisement
    EXPECT_LT(silence, 5.0);
    EXPECT_TRUE(alpha->waitFor("reason=udp-timeout", 1));
}

TEST_F(DiscoveryNamespaceTest, ControlRequestReachesThePeerOverTCP) {
    auto alpha = peer(a, "alpha");
    auto bravo = peer(b, "bravo");
    ASSERT_TRUE(alpha->waitFor("EVENT peers n=1", 10)) << alpha->transcript();
    alpha->send("send ROVU_CONTROL_REQUEST " + addressB);
    ASSERT_TRUE(alpha->waitFor("EVENT sent transport=tcp bytes=", 5)) << alpha->transcript();
    EXPECT_TRUE(bravo->waitFor("EVENT control transport=tcp verb=ROVU_CONTROL_REQUEST ip=" + addressA, 5))
        << bravo->transcript();
    EXPECT_TRUE(bravo->waitFor("TCP server started local=10.77.0.2:5003", 1));
}

TEST_F(DiscoveryNamespaceTest, RefusedTCPFallsBackToUDP) {
    auto alpha = peer(a, "alpha");
    auto bravo = peer(b, "bravo", {"--no-control"});  // nothing listens on its 5003
    // Bravo lists alpha (who advertises); only listed peers may use the fallback.
    ASSERT_TRUE(bravo->waitFor("EVENT peers n=1 [ROVU-MAC-alpha-", 10)) << bravo->transcript();
    alpha->send("send ROVU_CONTROL_STOP " + addressB);
    auto sent = alpha->waitFor("EVENT sent transport=udpFallback bytes=", 5);
    ASSERT_TRUE(sent) << alpha->transcript();
    EXPECT_TRUE(
        alpha->waitFor("tcp send failed verb=ROVU_CONTROL_STOP ip=10.77.0.2 error=connect failed errno=" +
                           std::to_string(ECONNREFUSED),
                       1));
    EXPECT_TRUE(alpha->waitFor("udp fallback compatibility ports peer=10.77.0.2 sent_ports=38999,58999", 1));
    EXPECT_TRUE(
        bravo->waitFor("EVENT control transport=udp-fallback verb=ROVU_CONTROL_STOP ip=" + addressA, 5))
        << bravo->transcript();
}

TEST_F(DiscoveryNamespaceTest, ClientsOutsideTenAndSilentClientsAreDropped) {
    namespaces->ip(a, {"addr", "add", "192.168.77.1/24", "dev", "kvlink0"});
    namespaces->ip(b, {"addr", "add", "192.168.77.2/24", "dev", "kvlink0"});
    auto alpha = peer(a, "alpha");
    ASSERT_TRUE(alpha->waitFor("TCP server started local=10.77.0.1:5003", 10)) << alpha->transcript();

    auto foreign =
        tool(b, {"connect", "--from", "192.168.77.2", "--to", addressA, "--send", "ROVU_PING;end=1;"});
    auto closed = foreign->waitFor("EVENT closed bytes=0", 10);
    EXPECT_TRUE(closed) << foreign->transcript();
    EXPECT_TRUE(alpha->waitFor("[WARN] [CONTROL] [bg] rejected non-10 peer", 5)) << alpha->transcript();

    auto silent = tool(b, {"connect", "--from", addressB, "--to", addressA});
    closed = silent->waitFor("EVENT closed bytes=0", 10);
    ASSERT_TRUE(closed) << silent->transcript();
    EXPECT_TRUE(alpha->waitFor("ignored ip=10.77.0.2 error=ControlSocketError(operation: recv, code: " +
                                   std::to_string(EAGAIN) + ", messageText: none) bytes=0",
                               5))
        << alpha->transcript();
    // Dropped after the 300 ms receive timeout, well before the client's own 5 s.
    const auto afterMs = std::stoi(closed->text.substr(closed->text.find("after_ms=") + 9));
    EXPECT_GE(afterMs, 250);
    EXPECT_LT(afterMs, 3000);
}

TEST_F(DiscoveryNamespaceTest, BroadcastsLeaveOnlyThroughTheLink) {
    // A second 10.* interface that carries the default route; its name marks it virtual, so it is not chosen.
    const std::string c = namespaces->add("c");
    namespaces->link(a, "vmnet8", "10.88.0.1/24", c, "vmnet8", "10.88.0.2/24");
    namespaces->ip(a, {"route", "add", "default", "via", "10.88.0.2"});
    auto onRoute = tool(a, {"capture", "--interface", "vmnet8", "--seconds", "4"});
    auto onLink = tool(a, {"capture", "--interface", "kvlink0", "--seconds", "4"});
    ASSERT_TRUE(onRoute->waitFor("EVENT capturing", 5)) << onRoute->transcript();
    ASSERT_TRUE(onLink->waitFor("EVENT capturing", 5)) << onLink->transcript();
    auto alpha = peer(a, "alpha");
    ASSERT_TRUE(alpha->waitFor("broadcast plan interface=kvlink0", 5)) << alpha->transcript();
    auto routeCount = onRoute->waitFor("EVENT captured count=", 10);
    auto linkCount = onLink->waitFor("EVENT captured count=", 10);
    ASSERT_TRUE(routeCount && linkCount) << onRoute->transcript() << onLink->transcript();
    EXPECT_EQ(routeCount->text, "EVENT captured count=0");
    EXPECT_NE(linkCount->text, "EVENT captured count=0");
}

TEST(DiscoveryPeerDriverTest, RefusesToRunOutsideItsNamespace) {
    ChildProcess process({KAVRO_DISCOVERY_PEER, "peer", "--netns", "kvd-not-there"}, {"HOME=/nonexistent"});
    EXPECT_TRUE(process.waitFor("ERROR not inside the network namespace kvd-not-there", 5))
        << process.transcript();
    EXPECT_EQ(process.finish(), 3);
}

}  // namespace kavro::test
