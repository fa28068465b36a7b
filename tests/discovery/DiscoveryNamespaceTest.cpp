// Two discovery peers in two network namespaces joined by a veth pair named
// like the link (kvlink0, 10.77.0.0/24): each is its own process with its own
// HOME and host name, driven through tests/discovery/tools/DiscoveryPeer.
#include <gtest/gtest.h>

#include <thread>

#include "base/Text.h"
#include "support/net/NetworkNamespace.h"

namespace kavro::test {

namespace {

using Seconds = std::chrono::duration<double>;
// A driver process starts and answers in well under a second; a busy machine may take many.
constexpr double answerSeconds = 30;

const std::string addressA = NetworkNamespacePair::localAddress;
const std::string addressB = NetworkNamespacePair::peerAddress;

class DiscoveryNamespaceTest : public testing::Test {
  protected:
    void SetUp() override {
        std::string reason;
        namespaces = NetworkNamespacePair::create(reason);
        if (!namespaces) GTEST_SKIP() << reason;
        a = namespaces->localName();
        b = namespaces->peerName();
    }

    std::unique_ptr<ChildProcess> peer(const std::string& name, const std::string& host,
                                       std::vector<std::string> extra = {}) {
        std::vector<std::string> arguments = {KAVRO_DISCOVERY_PEER, "peer", "--netns", name,
                                              "--hostname",         host};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        auto process = namespaces->spawn(name, arguments);
        EXPECT_TRUE(process->waitFor("EVENT started", answerSeconds)) << process->transcript();
        return process;
    }
    std::unique_ptr<ChildProcess> tool(const std::string& name, std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), {KAVRO_DISCOVERY_PEER});
        arguments.insert(arguments.begin() + 2, {"--netns", name});
        return namespaces->spawn(name, arguments);
    }

    std::unique_ptr<NetworkNamespacePair> namespaces;
    std::string a;
    std::string b;
};

}  // namespace

TEST_F(DiscoveryNamespaceTest, PeersFindEachOtherAndNoticeWhenOneStops) {
    auto alpha = peer(a, "alpha");
    auto bravo = peer(b, "bravo");
    const auto started = std::chrono::steady_clock::now();
    auto alphaSees = alpha->waitFor("EVENT peers n=1 [ROVU-MAC-bravo-", answerSeconds);
    auto bravoSees = bravo->waitFor("EVENT peers n=1 [ROVU-MAC-alpha-", answerSeconds);
    ASSERT_TRUE(alphaSees) << alpha->transcript();
    ASSERT_TRUE(bravoSees) << bravo->transcript();
    EXPECT_TRUE(contains(alphaSees->text, "@" + addressB + "]"));
    EXPECT_TRUE(contains(bravoSees->text, "@" + addressA + "]"));
    // Advertising starts half a second after the sockets open; room for a busy sanitizer build.
    EXPECT_LT(Seconds(alphaSees->time - started).count(), 6.0);
    EXPECT_LT(Seconds(bravoSees->time - started).count(), 6.0);
    EXPECT_TRUE(alpha->waitFor("LOG", 1)) << "the peer's log lines reach the test";
    EXPECT_TRUE(
        alpha->waitFor("selected interface name=kvlink0 display=kvlink0 ip=10.77.0.1 mask=255.255.255.0", 1));

    bravo->send("stop-discovery");
    auto stopped = bravo->waitFor("EVENT discovery-stopped", answerSeconds);
    ASSERT_TRUE(stopped) << bravo->transcript();
    auto lost = alpha->waitFor("EVENT lost id=ROVU-MAC-bravo-", answerSeconds);
    ASSERT_TRUE(lost) << alpha->transcript();
    const double silence = Seconds(lost->time - stopped->time).count();
    EXPECT_GT(silence, 1.9);  // never before 2.5 s after its last advertisement
    EXPECT_LT(silence, 10.0);
    EXPECT_TRUE(alpha->waitFor("reason=udp-timeout", 1));
}

TEST_F(DiscoveryNamespaceTest, ControlRequestReachesThePeerOverTCP) {
    auto alpha = peer(a, "alpha");
    auto bravo = peer(b, "bravo");
    ASSERT_TRUE(alpha->waitFor("EVENT peers n=1", answerSeconds)) << alpha->transcript();
    // A request is taken only from a host that the receiver's discovery lists.
    ASSERT_TRUE(bravo->waitFor("EVENT peers n=1", answerSeconds)) << bravo->transcript();
    alpha->send("send ROVU_CONTROL_REQUEST " + addressB);
    ASSERT_TRUE(alpha->waitFor("EVENT sent transport=tcp bytes=", answerSeconds)) << alpha->transcript();
    EXPECT_TRUE(
        bravo->waitFor("EVENT control transport=tcp verb=ROVU_CONTROL_REQUEST ip=" + addressA, answerSeconds))
        << bravo->transcript();
    EXPECT_TRUE(bravo->waitFor("TCP server started local=10.77.0.2:5003", 1));
}

TEST_F(DiscoveryNamespaceTest, RefusedTCPFallsBackToUDP) {
    auto alpha = peer(a, "alpha");
    auto bravo = peer(b, "bravo", {"--no-control"});  // nothing listens on its 5003
    // Bravo lists alpha (who advertises); only listed peers may use the fallback.
    ASSERT_TRUE(bravo->waitFor("EVENT peers n=1 [ROVU-MAC-alpha-", answerSeconds)) << bravo->transcript();
    alpha->send("send ROVU_CONTROL_STOP " + addressB);
    auto sent = alpha->waitFor("EVENT sent transport=udpFallback bytes=", answerSeconds);
    ASSERT_TRUE(sent) << alpha->transcript();
    EXPECT_TRUE(
        alpha->waitFor("tcp send failed verb=ROVU_CONTROL_STOP ip=10.77.0.2 error=connect failed errno=" +
                           std::to_string(ECONNREFUSED),
                       1));
    EXPECT_TRUE(alpha->waitFor("udp fallback compatibility ports peer=10.77.0.2 sent_ports=38999,58999", 1));
    EXPECT_TRUE(bravo->waitFor("EVENT control transport=udp-fallback verb=ROVU_CONTROL_STOP ip=" + addressA,
                               answerSeconds))
        << bravo->transcript();
}

TEST_F(DiscoveryNamespaceTest, ClientsOutsideTenAndSilentClientsAreDropped) {
    namespaces->ip(a, {"addr", "add", "192.168.77.1/24", "dev", "kvlink0"});
    namespaces->ip(b, {"addr", "add", "192.168.77.2/24", "dev", "kvlink0"});
    auto alpha = peer(a, "alpha");
    ASSERT_TRUE(alpha->waitFor("TCP server started local=10.77.0.1:5003", answerSeconds))
        << alpha->transcript();

    auto foreign =
        tool(b, {"connect", "--from", "192.168.77.2", "--to", addressA, "--send", "ROVU_PING;end=1;"});
    auto closed = foreign->waitFor("EVENT closed bytes=0", answerSeconds);
    EXPECT_TRUE(closed) << foreign->transcript();
    EXPECT_TRUE(alpha->waitFor("[WARN] [CONTROL] [bg] rejected non-10 peer", answerSeconds))
        << alpha->transcript();

    auto silent = tool(b, {"connect", "--from", addressB, "--to", addressA});
    closed = silent->waitFor("EVENT closed bytes=0", answerSeconds);
    ASSERT_TRUE(closed) << silent->transcript();
    EXPECT_TRUE(alpha->waitFor("ignored ip=10.77.0.2 error=ControlSocketError(operation: recv, code: " +
                                   std::to_string(EAGAIN) + ", messageText: none) bytes=0",
                               answerSeconds))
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
    // Both watch from before the peer starts until the link has carried a few advertisements
    // (not for a fixed time: the peer may take long to start).
    auto onRoute = tool(a, {"capture", "--interface", "vmnet8", "--seconds", "120"});
    auto onLink = tool(a, {"capture", "--interface", "kvlink0", "--seconds", "120", "--until", "8"});
    ASSERT_TRUE(onRoute->waitFor("EVENT capturing", answerSeconds)) << onRoute->transcript();
    ASSERT_TRUE(onLink->waitFor("EVENT capturing", answerSeconds)) << onLink->transcript();
    auto alpha = peer(a, "alpha");
    ASSERT_TRUE(alpha->waitFor("broadcast plan interface=kvlink0", answerSeconds)) << alpha->transcript();
    auto linkCount = onLink->waitFor("EVENT captured count=", 120);
    onRoute->finish(answerSeconds);
    auto routeCount = onRoute->waitFor("EVENT captured count=", 0);
    ASSERT_TRUE(routeCount && linkCount) << onRoute->transcript() << onLink->transcript();
    EXPECT_EQ(routeCount->text, "EVENT captured count=0");
    EXPECT_NE(linkCount->text, "EVENT captured count=0");
}

// Hostile hosts on the link. Bravo's namespace gets a second address, the
// stranger's, which never advertises itself.
class HostileLinkTest : public DiscoveryNamespaceTest {
  protected:
    void SetUp() override {
        DiscoveryNamespaceTest::SetUp();
        if (IsSkipped()) return;
        namespaces->ip(b, {"addr", "add", stranger + "/24", "dev", "kvlink0"});
        alpha = peer(a, "alpha");
        bravo = peer(b, "bravo");
        auto seen = alpha->waitFor("EVENT peers n=1 [ROVU-MAC-bravo-", answerSeconds);
        ASSERT_TRUE(seen) << alpha->transcript();
        ASSERT_TRUE(bravo->waitFor("EVENT peers n=1 [ROVU-MAC-alpha-", answerSeconds)) << bravo->transcript();
        const size_t from = seen->text.find('[') + 1;
        bravoID = seen->text.substr(from, seen->text.find('@') - from);
    }
    // How many of alpha's lines so far contain the fragment.
    size_t count(const std::string& fragment) {
        size_t n = 0;
        for (const auto& line : alpha->lines()) n += contains(line.text, fragment);
        return n;
    }

    const std::string stranger = "10.77.0.3";
    std::unique_ptr<ChildProcess> alpha;
    std::unique_ptr<ChildProcess> bravo;
    std::string bravoID;
};

// Eight strangers that trickle a byte every 200 ms, and connect again as soon
// as they are cut off, used to hold all eight places of the control port for
// minutes. Each connection now ends at the 2 s deadline for its message, and
// the listed peer's requests take a stranger's place instead of being refused.
TEST_F(HostileLinkTest, SlowStrangersNeitherHoldThePortNorCrowdOutThePeer) {
    std::vector<std::unique_ptr<ChildProcess>> strangers;
    for (int i = 0; i < 9; ++i) {
        strangers.push_back(tool(b, {"connect", "--from", stranger, "--to", addressA, "--trickle-ms", "200",
                                     "--for-seconds", "15"}));
    }
    for (auto& client : strangers)
        ASSERT_TRUE(client->waitFor("EVENT connected", answerSeconds)) << client->transcript();
    ASSERT_TRUE(alpha->waitFor("control connection refused: limit reached ip=" + stranger, answerSeconds))
        << alpha->transcript();
    for (int request = 1; request <= 3; ++request) {
        // Marked before sending: the answer can arrive before the send call returns.
        const size_t from = alpha->lines().size();
        bravo->send("send ROVU_CONTROL_REQUEST " + addressA);
        const auto line = alpha->waitFor(
            "EVENT control transport=tcp verb=ROVU_CONTROL_REQUEST ip=" + addressB, answerSeconds, from);
        ASSERT_TRUE(line) << "request " << request << "\n" << alpha->transcript();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    EXPECT_GE(count("reason=evicted for=" + addressB), 1u) << alpha->transcript();
    // No stranger's connection lives much past the deadline (nor to the end of its 15 s trickle).
    for (auto& client : strangers) {
        ASSERT_TRUE(client->waitFor("EVENT done connections=", answerSeconds)) << client->transcript();
        for (const auto& line : client->lines()) {
            if (!contains(line.text, "EVENT closed")) continue;
            const int afterMs = std::stoi(line.text.substr(line.text.find("after_ms=") + 9));
            EXPECT_LT(afterMs, 6000) << line.text;
        }
    }
    EXPECT_GE(count("reason=deadline"), 1u) << alpha->transcript();
}

// A control request from a host that discovery never listed is refused, even
// when it names the listed peer's id; the listed peer's request is delivered.
TEST_F(HostileLinkTest, ControlRequestsOnlyFromListedHosts) {
    const std::string request =
        "ROVU_CONTROL_REQUEST;id=" + bravoID + ";name=bravo;ver=1;req_w=1920;req_h=1080;";
    auto client = tool(b, {"connect", "--from", stranger, "--to", addressA, "--send", request});
    ASSERT_TRUE(client->waitFor("EVENT closed bytes=0", answerSeconds)) << client->transcript();
    EXPECT_TRUE(alpha->waitFor("refused control request from unlisted peer ip=" + stranger + " id=" + bravoID,
                               answerSeconds))
        << alpha->transcript();

    bravo->send("send ROVU_CONTROL_REQUEST " + addressA);
    EXPECT_TRUE(
        alpha->waitFor("EVENT control transport=tcp verb=ROVU_CONTROL_REQUEST ip=" + addressB, answerSeconds))
        << alpha->transcript();
    EXPECT_EQ(count("EVENT control transport=tcp verb=ROVU_CONTROL_REQUEST ip=" + stranger), 0u);
}

// A host that announces the listed peer's id from another address gets an
// entry of its own; the peer's entry stays, so its UDP control still counts.
TEST_F(HostileLinkTest, AnIDClaimedFromAnotherAddressTakesNothingOver) {
    const std::string claim =
        "ROVU_DISCOVER;id=" + bravoID +
        ";name=impostor;ver=1;video=6000;input=5000;audio=7001;clipboard=5002;control=5003;";
    const size_t before = alpha->lines().size();
    for (int i = 0; i < 3; ++i) {
        auto datagram =
            tool(b, {"datagram", "--from", stranger, "--to", addressA, "--port", "38999", "--send", claim});
        ASSERT_TRUE(datagram->waitFor("EVENT datagram-sent", answerSeconds)) << datagram->transcript();
    }
    const auto both = alpha->waitFor("EVENT peers n=2 [", answerSeconds, before);
    ASSERT_TRUE(both) << alpha->transcript();
    EXPECT_TRUE(contains(both->text, bravoID + "@" + addressB)) << both->text;
    EXPECT_TRUE(contains(both->text, bravoID + "@" + stranger)) << both->text;
    // Bravo's entry never changed hands: every list since the claims has it at bravo's address.
    const auto lines = alpha->lines();
    for (size_t i = before; i < lines.size(); ++i) {
        if (startsWith(lines[i].text, "EVENT peers "))
            EXPECT_TRUE(contains(lines[i].text, bravoID + "@" + addressB)) << lines[i].text;
    }
    EXPECT_EQ(count("EVENT lost id=" + bravoID + " ip=" + addressB), 0u);
    // Warned once each time the impostor's own entry appears (a slow machine may let it expire
    // between claims), not once per claim.
    const size_t warnings = count("peer id claimed by several addresses id=" + bravoID);
    EXPECT_GE(warnings, 1u) << alpha->transcript();
    EXPECT_EQ(warnings, count("found/updated peer name=impostor")) << alpha->transcript();

    const std::string ping = "ROVU_PING;id=" + bravoID + ";name=bravo;ver=1;";
    auto datagram =
        tool(b, {"datagram", "--from", addressB, "--to", addressA, "--port", "58999", "--send", ping});
    ASSERT_TRUE(datagram->waitFor("EVENT datagram-sent", answerSeconds)) << datagram->transcript();
    EXPECT_TRUE(
        alpha->waitFor("EVENT control transport=udp-fallback verb=ROVU_PING ip=" + addressB, answerSeconds))
        << alpha->transcript();
}

TEST(DiscoveryPeerDriverTest, RefusesToRunOutsideItsNamespace) {
    ChildProcess process({KAVRO_DISCOVERY_PEER, "peer", "--netns", "kvd-not-there"}, {"HOME=/nonexistent"});
    EXPECT_TRUE(process.waitFor("ERROR not inside the network namespace kvd-not-there", answerSeconds))
        << process.transcript();
    // It ends on its own after the line; a busy machine may take many seconds over it.
    EXPECT_EQ(process.finish(answerSeconds), 3);
}

}  // namespace kavro::test
