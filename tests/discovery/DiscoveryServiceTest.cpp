#include <gtest/gtest.h>
#include <sys/socket.h>

#include "discovery/ControlListenerReadyAddress.h"
#include "discovery/DiscoveryService.h"
#include "model/LinkPorts.h"
#include "runtime/DiagnosticMode.h"
#include "support/LogCapture.h"
#include "support/ManualExecutor.h"
#include "support/fakes/FakeNetworkInterfaceProvider.h"
#include "support/fakes/FakeSocketCalls.h"

namespace kavro::test {

namespace {

const PeerIdentity localIdentity{"ROVU-MAC-Studio-3F2A9C01B7D4", "Studio", "20260825.5", true};
const PeerIdentity peerIdentity{"ROVU-WIN-Bench-1", "Bench", "3.1", false};

NetworkInterfaceCandidate link(uint32_t index = 9, std::string ip = "10.1.2.3",
                               std::string mask = "255.255.0.0") {
    NetworkInterfaceCandidate c;
    c.name = "usb0";
    c.displayName = "cdc_ether (USB)";
    c.ipAddress = std::move(ip);
    c.subnetMask = std::move(mask);
    c.interfaceIndex = index;
    c.kind = NetworkInterfaceKind::ethernet;
    c.isUp = c.isRunning = true;
    return c;
}

NetworkInterfaceCandidate wifi() {
    auto c = link(3, "10.1.0.5", "255.255.255.0");
    c.name = c.displayName = "wlan0";
    c.kind = NetworkInterfaceKind::wifi;
    return c;
}

std::string discoverText(const PeerIdentity& identity) {
    return DiscoveryControlMessage{DiscoveryControlMessage::Discover{identity, ports::advertised}}
        .encodedText();
}

std::string pingText(const PeerIdentity& identity) {
    return DiscoveryControlMessage{DiscoveryControlMessage::Ping{identity}}.encodedText();
}

class DiscoveryServiceTest : public testing::Test {
  protected:
    explicit DiscoveryServiceTest(bool diagnosticMode = false) : log(diagnosticMode) {
        setControlListenerReadyAddress(std::nullopt);
        DiscoveryServiceDependencies dependencies;
        dependencies.queue = queue;
        dependencies.interfaceProvider = provider;
        dependencies.sockets = sockets;
        dependencies.saveInterface = [this](const NetworkInterfaceCandidate& c) { saved.push_back(c); };
        dependencies.peerAdmission = admission;
        service = DiscoveryService::create(
            localIdentity, [this](const DiscoveryServiceState& state) { states.push_back(state); },
            [this](const DiscoveryControlMessage& message, const std::string& source) {
                controls.emplace_back(message, source);
            },
            dependencies);
    }
    ~DiscoveryServiceTest() override { setControlListenerReadyAddress(std::nullopt); }

    void start() {
        service->start();
        queue->runPending();
    }
    void advance(double seconds) { queue->advance(seconds); }
    double now() const { return queue->clock().uptime(); }
    void stop() { service->stop(); }
    void receive(const std::string& payload, const std::string& source, uint32_t arrivalIndex = 9,
                 uint16_t port = ports::discoveryPrimary) {
        sockets->deliverDatagram(port, payload, source, arrivalIndex);
        queue->runPending();
    }
    // Link up, listener ready, sockets open and the hold-off over.
    void advertising() {
        provider->set({wifi(), link()});
        setControlListenerReadyAddress("10.1.2.3");
        start();
        advance(0.5);
    }
    std::vector<std::string> sentTargets() {
        std::vector<std::string> out;
        for (const auto& d : sockets->sent()) out.push_back(d.target + ":" + std::to_string(d.port));
        return out;
    }
    size_t count(const std::string& fragment) { return log.count(fragment); }

    LogCapture log;
    std::shared_ptr<ManualExecutor> queue = std::make_shared<ManualExecutor>();
    std::shared_ptr<FakeSocketCalls> sockets = std::make_shared<FakeSocketCalls>();
    std::shared_ptr<FakeNetworkInterfaceProvider> provider = std::make_shared<FakeNetworkInterfaceProvider>();
    std::vector<DiscoveryServiceState> states;
    std::vector<std::pair<DiscoveryControlMessage, std::string>> controls;
    std::vector<NetworkInterfaceCandidate> saved;
    std::shared_ptr<LinkPeerAdmission> admission = std::make_shared<LinkPeerAdmission>();
    std::shared_ptr<DiscoveryService> service;
};

class DiagnosticDiscoveryServiceTest : public DiscoveryServiceTest {
  protected:
    DiagnosticDiscoveryServiceTest() : DiscoveryServiceTest(true) {}
};

}  // namespace

TEST(DiscoveryBroadcastTargetsTest, TargetsByAddressAndMask) {
    struct Case {
        const char* ip;
        const char* mask;
        std::vector<std::string> targets;
    };
    const Case cases[] = {
        {"10.1.2.3", "255.255.0.0", {"10.255.255.255", "10.1.255.255", "10.1.2.255", "255.255.255.255"}},
        {"10.0.0.2", "255.255.255.0", {"10.255.255.255", "10.0.0.255", "255.255.255.255"}},
        {"10.0.0.2", "255.0.0.0", {"10.255.255.255", "10.0.0.255", "255.255.255.255"}},
        {"10.0.0.2", "not a mask", {"10.255.255.255", "10.0.0.255", "255.255.255.255"}},
        {"10.0.0", "255.255.255.0", {"10.255.255.255", "255.255.255.255"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(discoveryBroadcastTargets(c.ip, c.mask), c.targets) << c.ip << " " << c.mask;

    EXPECT_EQ(ipv4Value("10.1.2.3"), 0x0A010203u);
    EXPECT_EQ(ipv4Value("10..1.2.3"), 0x0A010203u);  // empty pieces are dropped
    EXPECT_FALSE(ipv4Value("10.1.2.256"));
    EXPECT_FALSE(ipv4Value("10.1.2"));
    EXPECT_FALSE(ipv4Value("10.1.2.x"));
    EXPECT_EQ(dottedIPv4Text(0xFFFFFF00u), "255.255.255.0");
}

TEST_F(DiscoveryServiceTest, WithoutALinkInterfaceReportsOncePerEpisode) {
    provider->set({wifi()});
    start();
    advance(2.0);
    EXPECT_EQ(provider->calls(), 5);  // every tick while no interface is selected
    EXPECT_EQ(
        log.messages("DISCOVERY"),
        (std::vector<std::string>{
            "service start local_id=ROVU-MAC-Studio-3F2A9C01B7D4 name=Studio",
            "interface candidates count=1 [name=wlan0,display=wlan0,ip=10.1.0.5,mask=255.255.255.0,index=3,"
            "kind=wifi,up=1,running=1,loopback=0,p2p=0]",
            "no eligible 10.* ethernet interface candidates=[wlan0:10.1.0.5:wifi]"}));
    EXPECT_EQ(states, std::vector<DiscoveryServiceState>{DiscoveryServiceState{}});
    EXPECT_TRUE(sockets->openSockets().empty());
}

TEST_F(DiscoveryServiceTest, NoInterfacesAtAllLogsNoSummary) {
    start();
    advance(1.0);
    EXPECT_EQ(count("interface candidates count="), 0u);
    EXPECT_EQ(count("no eligible 10.* ethernet interface candidates=[]"), 1u);
}

TEST_F(DiscoveryServiceTest, LinkComesUpThenHoldsUntilTheControlListenerIsReady) {
    provider->set({wifi()});
    start();
    provider->set({wifi(), link()});
    advance(0.5);
    const double opened = now();

    EXPECT_EQ(saved, std::vector<NetworkInterfaceCandidate>{link()});
    ASSERT_EQ(states.size(), 2u);
    EXPECT_EQ(states[1], (DiscoveryServiceState{LocalNetworkInterfaceSnapshot{"usb0", "cdc_ether (USB)",
                                                                              "10.1.2.3", "255.255.0.0", 9},
                                                {},
                                                std::nullopt}));
    const auto open = sockets->openSockets();
    ASSERT_EQ(open.size(), 3u);
    auto transmit = sockets->socket(*sockets->socketBoundTo(SOCK_DGRAM, FakeSocketCalls::ephemeralPort));
    EXPECT_EQ(transmit->boundAddress, "10.1.2.3");
    EXPECT_EQ(transmit->boundInterface, 9u);
    auto primary = sockets->socket(*sockets->socketBoundTo(SOCK_DGRAM, ports::discoveryPrimary));
    EXPECT_EQ(primary->boundAddress, "0.0.0.0");
    EXPECT_EQ((primary->options[{SOL_SOCKET, SO_REUSEPORT}]), 1);
    EXPECT_EQ((primary->options[{IPPROTO_IP, IP_PKTINFO}]), 1);

    advance(2.0);
    EXPECT_TRUE(sockets->sent().empty());
    setControlListenerReadyAddress("10.9.9.9");  // another address does not count
    advance(1.0);
    EXPECT_TRUE(sockets->sent().empty());
    setControlListenerReadyAddress("10.1.2.3");
    advance(0.5);
    const auto messages = log.messages("DISCOVERY");
    const std::vector<std::string> expectedTail = {
        "selected interface name=usb0 display=cdc_ether (USB) ip=10.1.2.3 mask=255.255.0.0 index=9",
        "UDP listeners started primary=0.0.0.0:38999 legacy=0.0.0.0:58999 interface=usb0 tx=10.1.2.3:51234 "
        "tx_if=9",
        "initial advertisement held until desktop control listener settles holdoff_ms=350",
        "advertisement held until TCP control listener ready local=10.1.2.3:5003",
        "broadcast plan interface=usb0 local=10.1.2.3/255.255.0.0 ports=38999,58999 "
        "targets=10.255.255.255,10.1.255.255,10.1.2.255,255.255.255.255 payload=" +
            truncatedLogText(discoverText(localIdentity), 1200),
    };
    ASSERT_GE(messages.size(), expectedTail.size());
    EXPECT_EQ(
        std::vector<std::string>(messages.end() - static_cast<long>(expectedTail.size()), messages.end()),
        expectedTail);
    EXPECT_GE(now() - opened, DiscoveryService::initialAdvertisementHoldoff);
}

TEST_F(DiscoveryServiceTest, AdvertisesToEveryTargetOnBothPorts) {
    advertising();
    EXPECT_EQ(sentTargets(),
              (std::vector<std::string>{"10.255.255.255:38999", "10.255.255.255:58999", "10.1.255.255:38999",
                                        "10.1.255.255:58999", "10.1.2.255:38999", "10.1.2.255:58999",
                                        "255.255.255.255:38999", "255.255.255.255:58999"}));
    for (const auto& datagram : sockets->sent()) EXPECT_EQ(datagram.payload, discoverText(localIdentity));
    advance(0.5);
    const auto counters = service->counters();
    EXPECT_EQ(counters.fixedBroadcastCount, 4u);
    EXPECT_EQ(counters.directedBroadcastCount, 4u);
    EXPECT_EQ(counters.classCBroadcastCount, 4u);
    EXPECT_EQ(counters.limitedBroadcastCount, 4u);

    // A wait for the listener logs once per wait.
    setControlListenerReadyAddress(std::nullopt);
    advance(1.5);
    setControlListenerReadyAddress("10.1.2.3");
    advance(1.0);
    setControlListenerReadyAddress(std::nullopt);
    advance(1.0);
    EXPECT_EQ(count("advertisement held until TCP control listener ready"), 2u);
    EXPECT_EQ(count("broadcast plan"), 1u);
}

TEST_F(DiscoveryServiceTest, SlashTwentyFourLinkCountsAsClassC) {
    provider->set({link(9, "10.0.0.2", "255.255.255.0")});
    setControlListenerReadyAddress("10.0.0.2");
    start();
    advance(0.5);
    EXPECT_EQ(sockets->sent().size(), 6u);
    const auto counters = service->counters();
    EXPECT_EQ(counters.classCBroadcastCount, 2u);
    EXPECT_EQ(counters.directedBroadcastCount, 0u);
}

TEST_F(DiscoveryServiceTest, PeerIsPublishedAndExpiresAfterSilence) {
    advertising();
    advance(0.5);  // a tick has just run
    const double heard = now();
    receive(discoverText(peerIdentity), "10.1.2.4");
    ASSERT_EQ(states.back().peers.size(), 1u);
    const auto& peer = states.back().peers[0];
    EXPECT_EQ(peer.id, "ROVU-WIN-Bench-1");
    EXPECT_EQ(peer.ipAddress, "10.1.2.4");
    EXPECT_EQ(peer.ports, ports::advertised);
    EXPECT_EQ(peer.lastSeen, queue->clock().now());
    EXPECT_TRUE(log.contains("found/updated peer name=Bench id=ROVU-WIN-Bench-1 ip=10.1.2.4 ver=3.1"));

    // The same advertisement again refreshes without publishing.
    const size_t published = states.size();
    receive(discoverText(peerIdentity), "10.1.2.4");
    EXPECT_EQ(states.size(), published);

    advance(2.5);
    EXPECT_DOUBLE_EQ(now() - heard, 2.5);
    EXPECT_EQ(states.back().peers.size(), 1u);  // exactly 2.5 s: still there
    advance(0.5);
    EXPECT_TRUE(states.back().peers.empty());
    EXPECT_TRUE(log.contains("expired peer name=Bench id=ROVU-WIN-Bench-1 ip=10.1.2.4 reason=udp-timeout"));
    EXPECT_EQ(service->counters().receivedDiscoveryCount, 2u);
}

TEST_F(DiscoveryServiceTest, PeersDoNotExpireWhileAdvertisingIsHeld) {
    advertising();
    receive(discoverText(peerIdentity), "10.1.2.4");
    setControlListenerReadyAddress(std::nullopt);
    advance(5.0);
    EXPECT_EQ(states.back().peers.size(), 1u);
    setControlListenerReadyAddress("10.1.2.3");
    advance(0.5);
    EXPECT_TRUE(states.back().peers.empty());
}

TEST_F(DiscoveryServiceTest, ChangedInterfaceDropsPeersAndReopens) {
    advertising();
    receive(discoverText(peerIdentity), "10.1.2.4");
    receive(discoverText({"ROVU-WIN-Anvil-2", "", "3.1", false}), "10.1.2.5");
    const auto oldSockets = sockets->openSockets();

    provider->set({link(12)});  // the cable was replugged: a new index
    advance(1.0);
    EXPECT_TRUE(log.contains("interface removed/changed name=usb0 ip=10.1.2.3"));
    const auto messages = log.messages("DISCOVERY");
    std::vector<std::string> removed;
    for (const auto& m : messages) {
        if (m.rfind("removed peer after interface change", 0) == 0) removed.push_back(m);
    }
    EXPECT_EQ(removed,
              (std::vector<std::string>{"removed peer after interface change name=10.1.2.5 ip=10.1.2.5",
                                        "removed peer after interface change name=Bench ip=10.1.2.4"}));
    for (const auto& [fd, socket] : oldSockets) EXPECT_FALSE(sockets->socket(fd)) << fd;
    EXPECT_EQ(sockets->openSockets().size(), 3u);
    EXPECT_EQ(states.back().localInterface->interfaceIndex, 12u);
    EXPECT_TRUE(states.back().peers.empty());
    EXPECT_EQ(saved.size(), 2u);

    provider->set({});
    advance(0.5);
    EXPECT_TRUE(sockets->openSockets().empty());
    EXPECT_EQ(states.back(), DiscoveryServiceState{});
    const size_t emptyStates = states.size();
    advance(0.5);
    EXPECT_TRUE(log.contains("no eligible 10.* ethernet interface candidates=[]"));
    EXPECT_EQ(states.size(), emptyStates + 1);  // the empty state once more
}

TEST_F(DiscoveryServiceTest, SocketStartFailureIsPublishedAndRetried) {
    bool portTaken = true;
    sockets->setFailure([&](const FakeSocketCalls::Call& call) {
        return call.name == "bind" && call.port == ports::discoveryPrimary && portTaken ? EADDRINUSE : 0;
    });
    provider->set({link()});
    start();
    const std::string error = "bind(rx:38999,primary) failed errno=98 Address already in use";
    EXPECT_EQ(states.back().lastError, error);
    EXPECT_EQ(states.back().localInterface->name, "usb0");
    EXPECT_TRUE(sockets->openSockets().empty());
    EXPECT_TRUE(log.contains("socket start failed interface=usb0 error=" + error));
    advance(2.0);
    EXPECT_EQ(count("socket start failed"), 3u);  // retried about once a second
    EXPECT_EQ(states.size(), 3u);

    portTaken = false;
    advance(1.0);
    EXPECT_EQ(sockets->openSockets().size(), 3u);
    EXPECT_FALSE(states.back().lastError);
}

TEST_F(DiscoveryServiceTest, TransmitSocketFailureClosesEverything) {
    sockets->setFailure(
        [](const FakeSocketCalls::Call& call) { return call.name == "bindToInterface" ? ENODEV : 0; });
    provider->set({link()});
    start();
    EXPECT_EQ(states.back().lastError, "setsockopt(tx,IP_BOUND_IF) failed errno=19 No such device");
    EXPECT_TRUE(sockets->openSockets().empty());
}

TEST_F(DiscoveryServiceTest, LegacyPortIsOptional) {
    sockets->setFailure([](const FakeSocketCalls::Call& call) {
        return call.name == "bind" && call.port == ports::discoveryLegacy ? EADDRINUSE : 0;
    });
    advertising();
    EXPECT_TRUE(
        log.contains("legacy listener unavailable port=58999 error=bind(rx:58999,legacy) failed errno=98 "
                     "Address already in use; primary=38999 remains active"));
    EXPECT_TRUE(
        log.contains("UDP listeners started primary=0.0.0.0:38999 legacy=unavailable interface=usb0"));
    EXPECT_EQ(sockets->openSockets().size(), 2u);
    EXPECT_EQ(sockets->sent().size(), 8u);
}

TEST_F(DiscoveryServiceTest, BroadcastFailuresAreRateLimited) {
    int error = ENETUNREACH;
    sockets->setFailure([&](const FakeSocketCalls::Call& call) { return call.name == "sendto" ? error : 0; });
    advertising();
    advance(4.5);  // ten failing bursts within 5 s
    EXPECT_EQ(
        count("broadcast failed targets=10.255.255.255,10.1.255.255,10.1.2.255,255.255.255.255 errno=101 "
              "Network is unreachable"),
        1u);
    advance(0.5);
    EXPECT_EQ(count("broadcast failed"), 2u);
    error = EHOSTUNREACH;  // a new error number logs at once
    advance(0.5);
    EXPECT_EQ(count("errno=113 No route to host"), 1u);
    error = EAGAIN;  // a full buffer is not worth a line
    advance(6.0);
    EXPECT_EQ(count("broadcast failed"), 3u);
    error = 0;  // one success forgets the last error
    advance(0.5);
    error = EHOSTUNREACH;
    advance(0.5);
    EXPECT_EQ(count("errno=113 No route to host"), 2u);
}

TEST_F(DiscoveryServiceTest, SilenceWarningAfterSixSecondsThenEveryFifteen) {
    advertising();
    const double opened = now() - 0.5;
    std::vector<double> warnings;
    for (int i = 0; i < 72; ++i) {
        advance(0.5);
        if (count("no UDP datagrams received") > warnings.size()) warnings.push_back(now() - opened);
    }
    EXPECT_EQ(warnings, (std::vector<double>{6.0, 21.0, 36.0}));
    EXPECT_TRUE(
        log.contains("no UDP datagrams received; RX remains open and TX compatibility broadcasts continue "
                     "interface=usb0 ip=10.1.2.3 tx_fixed=24 tx_directed=24 tx_limited=24 tx_c24=24"));

    // Any datagram, even this machine's own broadcast, ends the warnings until the next opening.
    receive(discoverText(localIdentity), "10.1.2.3");
    advance(30.0);
    EXPECT_EQ(count("no UDP datagrams received"), 3u);
}

TEST_F(DiagnosticDiscoveryServiceTest, HeartbeatEveryFiveSecondsInDiagnosticMode) {
    advertising();
    advance(10.0);
    EXPECT_EQ(count("heartbeat interface=usb0 10.1.2.3/255.255.0.0"), 3u);
    EXPECT_TRUE(
        log.contains("heartbeat interface=usb0 10.1.2.3/255.255.0.0 tx_fixed=2 tx_directed=2 tx_limited=2 "
                     "tx_c24=2 rx_total=0 rx_accepted=0 discovery=0 peers=0"));
}

TEST_F(DiscoveryServiceTest, HeartbeatIsNotWrittenInStandardMode) {
    advertising();
    advance(40.0);
    EXPECT_EQ(count("heartbeat "), 0u);
}

TEST_F(DiscoveryServiceTest, OnlyDatagramsFromThePeerOnTheLinkAreHandled) {
    advertising();
    struct Case {
        const char* what;
        const char* source;
        uint32_t arrivalIndex;
        bool handled;
    };
    const Case cases[] = {
        {"own broadcast", "10.1.2.3", 9, false},
        {"outside 10.*", "192.168.1.9", 9, false},
        {"10.* arriving through another interface", "10.1.0.7", 3, false},
        {"the peer on the link", "10.1.2.4", 9, true},
    };
    for (const auto& c : cases) {
        const auto before = service->counters();
        receive(discoverText(peerIdentity), c.source, c.arrivalIndex);
        const auto after = service->counters();
        EXPECT_EQ(after.receivedDatagramCount, before.receivedDatagramCount + 1) << c.what;
        EXPECT_EQ(after.receivedPacketCount, before.receivedPacketCount + (c.handled ? 1 : 0)) << c.what;
    }
    EXPECT_EQ(states.back().peers.size(), 1u);
}

TEST_F(DiscoveryServiceTest, DatagramHandling) {
    advertising();
    // Another machine announcing this machine's id is warned about and listed.
    receive(discoverText({localIdentity.id, "Twin", "3.1", false}), "10.1.2.8");
    EXPECT_TRUE(
        log.contains("remote ID collision accepted source=10.1.2.8 id=ROVU-MAC-Studio-3F2A9C01B7D4; Mac now "
                     "uses a persisted unique ID"));
    EXPECT_EQ(states.back().peers.size(), 1u);

    receive(std::string("\xff\xfe!", 3), "10.1.2.8");
    EXPECT_TRUE(
        log.contains("ignored malformed packet from=10.1.2.8 bytes=3 error=invalid UTF-8 payload text="));
    EXPECT_TRUE(log.contains(" hex=FF FE 21"));
    receive("ROVU_NONSENSE;end=1;", "10.1.2.8");
    EXPECT_EQ(count("ignored malformed packet from=10.1.2.8 bytes=20"), 1u);

    // Other messages are the control channel's fallback: only from a listed peer.
    const auto before = service->counters().receivedDiscoveryCount;
    receive(pingText(peerIdentity), "10.1.2.8", 9, ports::discoveryLegacy);
    ASSERT_EQ(controls.size(), 1u);
    EXPECT_EQ(controls[0].second, "10.1.2.8");
    EXPECT_EQ(controls[0].first.verb(), "ROVU_PING");
    receive(pingText(peerIdentity), "10.1.2.9");
    EXPECT_EQ(controls.size(), 1u);
    EXPECT_TRUE(log.contains("ignored control message from unlisted peer source=10.1.2.9 verb=ROVU_PING"));
    EXPECT_EQ(service->counters().receivedDiscoveryCount, before);
    EXPECT_EQ(states.back().peers.size(), 1u);
}

// A flood of junk used to write a warning of up to 1.2 KB per datagram: now a
// few per window, and one line with the count of the rest when the window ends.
TEST_F(DiscoveryServiceTest, UnusableDatagramsAreWarnedAboutAFewTimesThenCounted) {
    advertising();
    // Longer than the receive buffer: dropped without being decoded, even when its start is a valid message.
    const std::string oversized = discoverText({"ROVU-WIN-Long", std::string(3000, 'L'), "3.1", false});
    receive(oversized, "10.1.2.8");
    EXPECT_TRUE(log.contains("[WARN] [DISCOVERY] [bg] ignored oversized datagram from=10.1.2.8 bytes=" +
                             std::to_string(oversized.size()) + " limit=2048"));
    EXPECT_TRUE(states.back().peers.empty());
    for (int i = 0; i < 24; ++i) receive(std::string("\xff\xfe junk ") + std::to_string(i), "10.1.2.8");
    EXPECT_EQ(count("ignored malformed packet from=10.1.2.8"), 4u);
    EXPECT_EQ(count("ignored datagram warnings suppressed"), 0u);
    advance(10.0);
    EXPECT_EQ(log.messages("DISCOVERY", "WARN").back(),
              "ignored datagram warnings suppressed count=20 window_s=10");
    // A new window starts with the next one.
    receive("\xff", "10.1.2.8");
    EXPECT_EQ(count("ignored malformed packet from=10.1.2.8"), 5u);
    advance(10.0);
    EXPECT_EQ(count("ignored datagram warnings suppressed"), 1u);
}

// One id from two addresses is two entries, logged once, and neither takes the other's place.
TEST_F(DiscoveryServiceTest, AnIDFromTwoAddressesIsTwoEntries) {
    advertising();
    for (int round = 0; round < 3; ++round) {
        receive(discoverText(peerIdentity), "10.1.2.8");
        receive(discoverText({peerIdentity.id, "Impostor", "3.1", false}), "10.1.2.9");
    }
    ASSERT_EQ(states.back().peers.size(), 2u);
    EXPECT_EQ(count("found/updated peer"), 2u);
    EXPECT_EQ(count("peer id claimed by several addresses id=ROVU-WIN-Bench-1 ips=10.1.2.8,10.1.2.9"), 1u);
    EXPECT_TRUE(admission->admits("10.1.2.8", peerIdentity.id, now()));
}

// Advertisements from many spoofed addresses: the registry stops at its bound with a few
// warnings, the peer already listed stays listed, and room returns once the flood expires.
TEST_F(DiscoveryServiceTest, AFloodOfAddressesFillsTheRegistryOnlyToItsBound) {
    advertising();
    receive(discoverText(peerIdentity), "10.1.2.8");
    for (int round = 0; round < 4; ++round) {
        for (int i = 0; i < 200; ++i) {
            const std::string address =
                "10.1." + std::to_string(10 + i / 200) + "." + std::to_string(i % 200);
            receive(discoverText({"ROVU-SPOOF-" + std::to_string(round * 200 + i), "Spoof", "1", false}),
                    address);
        }
        receive(discoverText(peerIdentity), "10.1.2.8");
        advance(1.0);
        ASSERT_EQ(states.back().peers.size(), DiscoveryPeerRegistry::maxEntries);
    }
    EXPECT_TRUE(admission->admits("10.1.2.8", peerIdentity.id, now()));
    EXPECT_EQ(count("ignored peer: registry full source=10.1.10."), 5u);
    EXPECT_TRUE(log.contains("ignored peer: registry full source=10.1.10.31 id=ROVU-SPOOF-31 limit=32"));
    receive(discoverText({"ROVU-WIN-Late", "Late", "3.1", false}), "10.1.2.20");
    EXPECT_FALSE(admission->admits("10.1.2.20", "ROVU-WIN-Late", now()));

    // The flood ends: its entries expire and the next peer is listed.
    advance(3.0);
    receive(discoverText({"ROVU-WIN-Late", "Late", "3.1", false}), "10.1.2.20");
    ASSERT_EQ(states.back().peers.size(), 1u);
    EXPECT_EQ(states.back().peers[0].ipAddress, "10.1.2.20");
}

TEST_F(DiscoveryServiceTest, FallbackControlNeedsAListingAGraceOrTheSessionPeer) {
    advertising();
    receive(discoverText(peerIdentity), "10.1.2.8");
    const double heard = now();
    advance(3.0);
    ASSERT_TRUE(states.back().peers.empty());  // expired
    const double expired = heard + 3.0;

    struct Case {
        const char* what;
        double at;  // seconds after the expiry
        std::optional<LinkPeerAdmission::SessionPeer> sessionPeer;
        std::string source;
        std::string id;
        bool delivered;
    };
    const LinkPeerAdmission::SessionPeer sessionPeer{peerIdentity.id, "10.1.2.8"};
    const Case cases[] = {
        {"expired a moment ago", 1.0, std::nullopt, "10.1.2.8", peerIdentity.id, true},
        {"at the end of the grace", 5.0, std::nullopt, "10.1.2.8", peerIdentity.id, true},
        {"after the grace", 5.5, std::nullopt, "10.1.2.8", peerIdentity.id, false},
        {"the session peer", 5.5, sessionPeer, "10.1.2.8", peerIdentity.id, true},
        {"the session peer's address with another id", 5.5, sessionPeer, "10.1.2.8", "ROVU-OTHER", false},
        {"the session peer's id from another address", 5.5, sessionPeer, "10.1.2.9", peerIdentity.id, false},
        {"never listed", 5.5, std::nullopt, "10.1.2.9", peerIdentity.id, false},
    };
    for (const auto& c : cases) {
        advance(expired + c.at - now());
        admission->setSessionPeer(c.sessionPeer);
        controls.clear();
        receive(pingText({c.id, "Bench", "3.1", false}), c.source);
        EXPECT_EQ(controls.size(), c.delivered ? 1u : 0u) << c.what;
    }

    // Heard again, it is listed at once; the interface going away starts a new grace.
    admission->setSessionPeer(std::nullopt);
    receive(discoverText(peerIdentity), "10.1.2.8");
    provider->set({wifi()});
    advance(1.0);
    ASSERT_FALSE(states.back().localInterface);
    EXPECT_TRUE(admission->admits("10.1.2.8", peerIdentity.id, now() + 4.0));
    EXPECT_FALSE(admission->admits("10.1.2.8", peerIdentity.id, now() + 5.5));
}

TEST_F(DiscoveryServiceTest, StopIsQuietAndIdempotent) {
    advertising();
    receive(discoverText(peerIdentity), "10.1.2.4");
    // A datagram whose read handler is already queued when the service stops.
    sockets->deliverDatagram(ports::discoveryPrimary, discoverText({"late", "Late", "1", false}), "10.1.2.6",
                             9);
    const size_t published = states.size();
    stop();
    EXPECT_EQ(states.size(), published + 1);
    EXPECT_EQ(states.back(), DiscoveryServiceState{});
    EXPECT_TRUE(sockets->openSockets().empty());
    EXPECT_TRUE(log.contains("service stopped"));
    queue->runPending();
    advance(5.0);
    EXPECT_EQ(states.size(), published + 1);
    EXPECT_TRUE(sockets->sent().size() == 8u);
    stop();
    EXPECT_EQ(states.size(), published + 1);
    EXPECT_EQ(count("service stopped"), 1u);

    // A later start goes back to the selection.
    service->start();
    queue->runPending();
    EXPECT_EQ(sockets->openSockets().size(), 3u);
}

}  // namespace kavro::test
