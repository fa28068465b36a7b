#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "base/UniqueFd.h"
#include "discovery/ControlListenerReadyAddress.h"
#include "discovery/ControlService.h"
#include "model/LinkPorts.h"
#include "runtime/Logger.h"
#include "support/LogCapture.h"
#include "support/ManualExecutor.h"
#include "support/TemporaryDirectory.h"
#include "support/fakes/FakeSocketCalls.h"

namespace kavro::test {

namespace {

const PeerIdentity controller{"ROVU-WIN-Bench-1", "Bench", "3.1", true};
const LocalNetworkInterfaceSnapshot link1{"usb0", "cdc_ether (USB)", "10.0.0.1", "255.255.255.0", 9};
const LocalNetworkInterfaceSnapshot link2{"usb0", "cdc_ether (USB)", "10.0.0.5", "255.255.255.0", 9};

std::string pingText() {
    return DiscoveryControlMessage{DiscoveryControlMessage::Ping{controller}}.encodedText();
}
std::string requestText(const std::string& id) {
    return DiscoveryControlMessage{
        DiscoveryControlMessage::ControlRequest{{id, "Bench", "3.1", true}, {1920, 1080, 30, 20000000}}}
        .encodedText();
}
std::string visibilityText(uint64_t sequence, bool hidden) {
    return DiscoveryControlMessage{
        DiscoveryControlMessage::VideoVisibility{controller, hidden, sequence, true}}
        .encodedText();
}
std::string qualityText(uint64_t sequence, VideoQualityMode quality) {
    return DiscoveryControlMessage{DiscoveryControlMessage::VideoQuality{controller, quality, sequence, true}}
        .encodedText();
}

// Everything the peer wrote until it closed its side (or 2 s passed).
std::string readAll(int fd) {
    timeval timeout{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    std::string out;
    char buffer[512];
    for (;;) {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        out.append(buffer, static_cast<size_t>(n));
    }
    return out;
}

class ControlServiceTest : public testing::Test {
  protected:
    explicit ControlServiceTest(bool diagnosticMode = false) : log(diagnosticMode) {
        logging::setClock(&listenerQueue->clock());
        setControlListenerReadyAddress(std::nullopt);
        ControlServiceDependencies dependencies;
        dependencies.listenerQueue = listenerQueue;
        dependencies.connectionQueue = connectionQueue;
        dependencies.senderQueue = listenerQueue;
        dependencies.sockets = sockets;
        dependencies.clock = &listenerQueue->clock();
        // A stand-in for lsof that names itself on standard output and complains on standard error.
        tools.write("lsof",
                    "#!/bin/sh\necho \"tcp 5003 held by tester $*\"\necho \"lsof: no such device\" >&2\n");
        ::chmod(tools.file("lsof").c_str(), 0755);
        dependencies.portOwnerToolCandidates = {tools.file("missing/lsof"), tools.file("lsof")};
        dependencies.peerAdmission = admission;
        service = ControlService::create(
            [this](const IncomingControlEnvelope& envelope) { delivered.push_back(envelope); }, dependencies);
    }
    ~ControlServiceTest() override {
        logging::setClock(nullptr);
        setControlListenerReadyAddress(std::nullopt);
    }

    void listening() {
        service->start();
        service->updateLocalInterface(link1);
        listenerQueue->runPending();
    }
    // A connection from `source` whose client end stays with the test; the client wrote `text`.
    UniqueFd connect(const std::string& source, const std::string& text = "", bool closeWrite = false) {
        int ends[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        if (!text.empty()) {
            EXPECT_EQ(::send(ends[0], text.data(), text.size(), MSG_NOSIGNAL), ssize_t(text.size()));
        }
        if (closeWrite) ::shutdown(ends[0], SHUT_WR);
        sockets->queueConnection(ports::control, ends[1], source);
        return UniqueFd(ends[0]);
    }
    void serve() {
        listenerQueue->runPending();
        connectionQueue->runPending();
    }
    size_t count(const std::string& fragment) { return log.count(fragment); }
    std::optional<int> listenerFd() { return sockets->socketBoundTo(SOCK_STREAM, ports::control); }

    LogCapture log;
    TemporaryDirectory tools;
    std::shared_ptr<ManualExecutor> listenerQueue = std::make_shared<ManualExecutor>();
    std::shared_ptr<ManualExecutor> connectionQueue = std::make_shared<ManualExecutor>(
        std::shared_ptr<ManualClock>(listenerQueue, &listenerQueue->manualClock()));
    std::shared_ptr<FakeSocketCalls> sockets = std::make_shared<FakeSocketCalls>();
    std::vector<IncomingControlEnvelope> delivered;
    std::shared_ptr<LinkPeerAdmission> admission = std::make_shared<LinkPeerAdmission>();
    std::shared_ptr<ControlService> service;
};

class DiagnosticControlServiceTest : public ControlServiceTest {
  protected:
    DiagnosticControlServiceTest() : ControlServiceTest(true) {}
};

}  // namespace

TEST(ControlServiceRetryTest, RetryDelays) {
    const double expected[] = {0.5, 0.5, 0.75, 1.0, 1.25, 1.5, 1.75, 2.0, 2.0, 2.0};
    for (int n = 0; n < 10; ++n) EXPECT_DOUBLE_EQ(ControlService::retryDelay(n), expected[n]) << n;
}

TEST_F(ControlServiceTest, ListenerFollowsTheLinkInterface) {
    service->start();
    listenerQueue->runPending();
    listenerQueue->advance(1.5);
    EXPECT_EQ(count("TCP server wait reason=missing 10.* interface trigger=service start"), 1u);
    EXPECT_EQ(count("TCP server wait reason=missing 10.* interface trigger=retry: waiting for interface"),
              2u);
    EXPECT_EQ(count("TCP server retry scheduled delay_ms=750 reason=waiting for interface"),
              1u);  // rate-limited

    service->updateLocalInterface(link1);
    listenerQueue->runPending();
    auto fd = listenerFd();
    ASSERT_TRUE(fd);
    auto socket = *sockets->socket(*fd);
    EXPECT_EQ(socket.boundAddress, "10.0.0.1");
    EXPECT_EQ(socket.boundInterface, 9u);
    EXPECT_TRUE(socket.listening);
    EXPECT_TRUE(socket.flags & O_NONBLOCK);
    EXPECT_EQ((socket.options[{SOL_SOCKET, SO_REUSEADDR}]), 1);
    EXPECT_EQ(controlListenerReadyAddress(), "10.0.0.1");
    EXPECT_FALSE(service->hasPendingRetry());
    EXPECT_TRUE(log.contains("local interface update name=usb0 ip=10.0.0.1 mask=255.255.255.0 index=9"));
    EXPECT_TRUE(log.contains("TCP server started local=10.0.0.1:5003 descriptor=" + std::to_string(*fd) +
                             " interface=usb0 index=9 trigger=interface update"));

    log.clear();
    service->updateLocalInterface(link1);
    listenerQueue->runPending();
    EXPECT_EQ(
        log.messages("CONTROL"),
        std::vector<std::string>{"local interface update name=usb0 ip=10.0.0.1 mask=255.255.255.0 index=9"});

    service->updateLocalInterface(link2);
    listenerQueue->runPending();
    EXPECT_TRUE(log.contains("TCP server stopped local=10.0.0.1:5003 descriptor=" + std::to_string(*fd) +
                             " reason=bind address changed"));
    EXPECT_FALSE(sockets->socket(*fd));
    EXPECT_EQ(controlListenerReadyAddress(), "10.0.0.5");

    service->updateLocalInterface(std::nullopt);
    listenerQueue->runPending();
    EXPECT_TRUE(log.contains("[WARN] [CONTROL] [bg] local interface cleared"));
    EXPECT_TRUE(log.contains("reason=10.* interface unavailable"));
    EXPECT_FALSE(controlListenerReadyAddress());
    EXPECT_FALSE(service->hasPendingRetry());
    EXPECT_FALSE(listenerFd());

    service->updateLocalInterface(link1);
    listenerQueue->runPending();
    service->stop();
    EXPECT_FALSE(listenerFd());
    EXPECT_TRUE(log.contains("reason=service stop"));
    EXPECT_FALSE(controlListenerReadyAddress());
}

TEST_F(ControlServiceTest, BusyPortBacksOffAndRecovers) {
    bool busy = true;
    std::vector<double> attempts;
    sockets->setFailure([&](const FakeSocketCalls::Call& call) {
        if (call.name != "bind") return 0;
        attempts.push_back(listenerQueue->clock().uptime());
        return busy ? EADDRINUSE : 0;
    });
    listening();
    listenerQueue->advance(12.0);
    connectionQueue->runPending();  // the port-owner diagnostic
    std::vector<double> delays;
    for (size_t i = 1; i < attempts.size(); ++i) delays.push_back(attempts[i] - attempts[i - 1]);
    ASSERT_GE(delays.size(), 8u);
    EXPECT_EQ(std::vector<double>(delays.begin(), delays.begin() + 8),
              (std::vector<double>{0.5, 0.75, 1.0, 1.25, 1.5, 1.75, 2.0, 2.0}));
    const std::string error = "bind 10.0.0.1:5003 failed errno=98 Address already in use";
    EXPECT_EQ(log.messages("CONTROL", "ERROR").front(),
              "TCP server start failed attempt=1 local=10.0.0.1:5003 error=" + error);
    EXPECT_EQ(count("TCP server start failed"), 2u);  // once per 10 s, the second with its suppressed count
    EXPECT_TRUE(log.contains("TCP server start failed attempt=9 local=10.0.0.1:5003 error=" + error +
                             " suppressed=7"));
    EXPECT_EQ(count("TCP 5003 owner diagnostic status=0 output=tcp 5003 held by tester -nP -iTCP:5003 "
                    "-sTCP:LISTEN | lsof: no such device"),
              1u);
    EXPECT_EQ(service->bindFailureCount(), static_cast<int64_t>(attempts.size()));

    busy = false;
    listenerQueue->advance(2.0);
    EXPECT_TRUE(log.contains("trigger=retry: " + error));
    EXPECT_EQ(service->bindFailureCount(), 0);
    EXPECT_EQ(controlListenerReadyAddress(), "10.0.0.1");

    // Without lsof the diagnostic says so; nothing failed.
    ASSERT_EQ(::unlink(tools.file("lsof").c_str()), 0);
    listenerQueue->advance(31.0);
    busy = true;
    service->updateLocalInterface(link2);
    listenerQueue->runPending();
    connectionQueue->runPending();
    EXPECT_EQ(count("TCP 5003 owner diagnostic unavailable tool=lsof-missing"), 1u);
    EXPECT_EQ(count("port owner diagnostic failed"), 0u);
}

TEST_F(ControlServiceTest, OneMessagePerConnection) {
    listening();
    // Messages without the end marker end where the sender closes its side.
    auto client = connect("10.0.0.2", pingText(), true);
    serve();
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].sourceIPAddress, "10.0.0.2");
    EXPECT_EQ(delivered[0].message, DiscoveryControlMessage::decode(pingText()));
    EXPECT_TRUE(
        log.contains("received verb=ROVU_PING ip=10.0.0.2 bytes=" + std::to_string(pingText().size())));
    EXPECT_EQ(readAll(client.get()), "");  // closed after the message, nothing written
}

TEST_F(ControlServiceTest, MessageSplitAcrossSegmentsEndsAtTheMarker) {
    listening();
    service->setActiveVisibilityPeer("10.0.0.2");
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    UniqueFd client(ends[0]);
    sockets->queueConnection(ports::control, ends[1], "10.0.0.2");
    const std::string text = visibilityText(3, false);
    // The marker itself arrives in two pieces; the client keeps its side open.
    std::thread writer([&] {
        const size_t cuts[] = {10, text.size() - 4, text.size()};
        size_t from = 0;
        for (size_t cut : cuts) {
            std::this_thread::sleep_for(std::chrono::milliseconds(40));
            ::send(client.get(), text.data() + from, cut - from, MSG_NOSIGNAL);
            from = cut;
        }
    });
    serve();
    writer.join();
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(count("CONTROL][DECODE"), 0u);
    // Acknowledged and closed without waiting for the client to close its side.
    EXPECT_EQ(readAll(client.get()), DiscoveryControlMessage::visibilityAckText(3, true));
}

TEST_F(ControlServiceTest, EmptySilentAndForeignConnections) {
    listening();
    auto closing = connect("10.0.0.2", "", true);
    serve();
    EXPECT_TRUE(log.contains("[WARN] [CONTROL] [bg] empty TCP control connection ip=10.0.0.2"));

    auto silent = connect("10.0.0.3");
    serve();  // waits out the receive timeout
    EXPECT_TRUE(
        log.contains("[WARN] [CONTROL][DECODE] [bg] ignored ip=10.0.0.3 error=ControlSocketError(operation: "
                     "recv, code: " +
                     std::to_string(EAGAIN) + ", messageText: none) bytes=0 suppressed=0"));
    EXPECT_EQ(readAll(silent.get()), "");

    auto foreign = connect("192.168.1.5", pingText(), true);
    serve();
    EXPECT_EQ(log.messages("CONTROL", "WARN").back(), "rejected non-10 peer");
    EXPECT_EQ(readAll(foreign.get()), "");
    EXPECT_TRUE(delivered.empty());
    EXPECT_EQ(count("CONTROL][DECODE"), 1u);
}

TEST_F(ControlServiceTest, StrangersAreCappedAndAListedPeerTakesTheOldestStrangersPlace) {
    listening();
    admission->setListedAddresses({"10.0.0.2"}, listenerQueue->clock().uptime());
    std::vector<UniqueFd> clients;
    for (int i = 0; i < 9; ++i)
        clients.push_back(connect("10.0.0." + std::to_string(10 + i), pingText(), true));
    listenerQueue->runPending();  // accepts all nine before any is served
    EXPECT_EQ(count("control connection refused: limit reached"), 1u);
    EXPECT_TRUE(log.contains("[WARN] [CONTROL] [bg] control connection refused: limit reached ip=10.0.0.18"));
    EXPECT_EQ(readAll(clients[8].get()), "");

    // The listed peer is not refused: the oldest stranger's connection makes way.
    auto listed = connect("10.0.0.2", pingText(), true);
    listenerQueue->runPending();
    connectionQueue->runPending();
    EXPECT_EQ(count("reason=evicted for=10.0.0.2"), 1u);
    EXPECT_TRUE(log.contains("control connection closed ip=10.0.0.10 bytes="));
    ASSERT_EQ(delivered.size(), 8u);
    EXPECT_EQ(delivered.back().sourceIPAddress, "10.0.0.2");
    for (const auto& envelope : delivered) EXPECT_NE(envelope.sourceIPAddress, "10.0.0.10");

    auto later = connect("10.0.0.30", pingText(), true);
    serve();
    EXPECT_EQ(delivered.size(), 9u);
}

// A sender that trickles its message holds its place only until the deadline,
// which runs on the listener's clock.
TEST_F(ControlServiceTest, AMessageNotWholeByTheDeadlineIsDropped) {
    listening();
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    UniqueFd client(ends[0]);
    sockets->queueConnection(ports::control, ends[1], "10.0.0.2");
    listenerQueue->runPending();
    std::atomic<bool> writing{true};
    std::thread writer([&] {
        const std::string text = pingText();
        for (size_t i = 0; writing; ++i) {
            ::send(client.get(), &text[i % text.size()], 1, MSG_NOSIGNAL);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    std::promise<void> readerDone;
    std::thread reader([&] {
        connectionQueue->runPending();
        readerDone.set_value();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(700));  // read byte by byte, never idle for 300 ms
    listenerQueue->advance(1.9);
    EXPECT_EQ(count("reason=deadline"), 0u);
    listenerQueue->advance(0.1);
    // The deadline wakes the read at once; without it the read would go on while bytes arrive.
    EXPECT_EQ(readerDone.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
    writing = false;
    writer.join();
    reader.join();
    EXPECT_TRUE(delivered.empty());
    EXPECT_EQ(count("reason=deadline"), 1u);
    EXPECT_TRUE(log.contains("[WARN] [CONTROL] [bg] control connection closed ip=10.0.0.2 bytes="));

    // A message written whole is delivered; the deadline of a finished connection does nothing.
    auto quick = connect("10.0.0.2", pingText(), true);
    serve();
    listenerQueue->advance(3.0);
    EXPECT_EQ(delivered.size(), 1u);
    EXPECT_EQ(count("reason=deadline"), 1u);
}

// Cut at the limit, a longer message used to be decoded as whatever its first 4096 bytes said.
TEST_F(ControlServiceTest, AMessageLongerThanTheLimitIsRefusedWhole) {
    listening();
    struct Case {
        size_t size;
        bool delivered;
    };
    const Case cases[] = {{4096, true}, {4097, false}, {65536, false}};
    size_t deliveries = 0;
    for (const auto& c : cases) {
        const std::string head = "ROVU_PING;id=ROVU-WIN-Bench-1;ver=3.1;name=";
        const std::string text = head + std::string(c.size - head.size() - 1, 'N') + ";";
        ASSERT_EQ(text.size(), c.size);
        auto client = connect("10.0.0.2", text, true);
        serve();
        deliveries += c.delivered;
        ASSERT_EQ(delivered.size(), deliveries) << c.size;
        if (c.delivered) {
            EXPECT_EQ(std::get<DiscoveryControlMessage::Ping>(delivered.back().message.payload)
                          .identity.name.size(),
                      c.size - head.size() - 1);
        }
    }
    EXPECT_TRUE(
        log.contains("[WARN] [CONTROL][DECODE] [bg] ignored ip=10.0.0.2 error=message longer than 4096 "
                     "bytes bytes=4097 suppressed=0"));
}

// A request hands over this machine's screen: only from a host discovery lists,
// listed within the grace, or the session peer by address and id.
TEST_F(ControlServiceTest, RequestsOnlyFromAListedHostItsGraceOrTheSessionPeer) {
    listening();
    const std::string peerID = controller.id;
    const double start = listenerQueue->clock().uptime();
    admission->setListedAddresses({"10.0.0.2"}, start);
    struct Case {
        const char* what;
        double at;  // seconds after the start
        std::vector<std::string> listed;
        std::optional<LinkPeerAdmission::SessionPeer> sessionPeer;
        std::string source;
        std::string id;
        bool delivered;
    };
    const LinkPeerAdmission::SessionPeer sessionPeer{peerID, "10.0.0.2"};
    const Case cases[] = {
        {"listed", 0, {"10.0.0.2"}, std::nullopt, "10.0.0.2", peerID, true},
        {"never listed, with the listed peer's id", 0, {"10.0.0.2"}, std::nullopt, "10.0.0.3", peerID, false},
        {"expired a moment ago", 1, {}, std::nullopt, "10.0.0.2", peerID, true},
        {"expired within the grace", 6, {}, std::nullopt, "10.0.0.2", peerID, true},
        {"expired past the grace", 6.5, {}, std::nullopt, "10.0.0.2", peerID, false},
        {"the session peer", 6.5, {}, sessionPeer, "10.0.0.2", peerID, true},
        {"the session peer's address with another id", 6.5, {}, sessionPeer, "10.0.0.2", "ROVU-OTHER", false},
    };
    size_t deliveries = 0;
    for (const auto& c : cases) {
        listenerQueue->advance(start + c.at - listenerQueue->clock().uptime());
        admission->setListedAddresses(c.listed, listenerQueue->clock().uptime());
        admission->setSessionPeer(c.sessionPeer);
        auto client = connect(c.source, requestText(c.id), true);
        serve();
        deliveries += c.delivered;
        EXPECT_EQ(delivered.size(), deliveries) << c.what;
    }
    EXPECT_TRUE(log.contains(
        "[WARN] [CONTROL] [bg] refused control request from unlisted peer ip=10.0.0.3 id=" + peerID));
}

TEST_F(DiagnosticControlServiceTest, VisibilityAndQualityAreAcknowledged) {
    listening();
    service->setActiveVisibilityPeer("10.0.0.2");
    EXPECT_TRUE(log.contains("active_peer=10.0.0.2 baseline_seq=0 baseline_hidden=-1 baseline_age_ms=0"));

    struct Case {
        std::string source;
        std::string text;
        std::string ack;
        bool delivered;
        const char* line;
    };
    const Case cases[] = {
        {"10.0.0.2", visibilityText(1, false), DiscoveryControlMessage::visibilityAckText(1, true), true,
         "ip=10.0.0.2 hidden=0 view_seq=1 accepted=1 delivered=1 bytes="},
        {"10.0.0.2", visibilityText(1, false), DiscoveryControlMessage::visibilityAckText(1, true), false,
         "ip=10.0.0.2 hidden=0 view_seq=1 accepted=1 delivered=0 bytes="},
        {"10.0.0.2", visibilityText(1, true), DiscoveryControlMessage::visibilityAckText(1, false), false,
         "ip=10.0.0.2 hidden=1 view_seq=1 accepted=0 delivered=0 bytes="},
        {"10.0.0.2", qualityText(5, VideoQualityMode::ultra),
         DiscoveryControlMessage::qualityAckText(5, VideoQualityMode::ultra, true), true,
         "ip=10.0.0.2 quality=1 quality_seq=5 accepted=1 bytes="},
        {"10.0.0.9", qualityText(6, VideoQualityMode::ultra),
         DiscoveryControlMessage::qualityAckText(6, VideoQualityMode::ultra, false), false,
         "ip=10.0.0.9 quality=1 quality_seq=6 accepted=0 bytes="},
    };
    size_t expectedDeliveries = 0;
    for (const auto& c : cases) {
        auto client = connect(c.source, c.text);
        serve();
        EXPECT_EQ(readAll(client.get()), c.ack) << c.line;
        expectedDeliveries += c.delivered;
        EXPECT_EQ(delivered.size(), expectedDeliveries) << c.line;
        EXPECT_TRUE(log.contains(std::string(c.line) + std::to_string(c.ack.size()))) << c.line;
    }

    // A report heard 2 s before its peer became active is the baseline.
    service->setActiveVisibilityPeer(std::nullopt);
    auto early = connect("10.0.0.7", visibilityText(7, true));
    serve();
    listenerQueue->advance(2.0);
    service->setActiveVisibilityPeer("10.0.0.7");
    EXPECT_TRUE(log.contains("active_peer=10.0.0.7 baseline_seq=7 baseline_hidden=1 baseline_age_ms=2000"));
}

TEST_F(ControlServiceTest, RepeatedIgnoredInputIsLoggedOncePerMinute) {
    listening();
    for (int i = 0; i < 20; ++i) {
        auto client = connect("10.0.0.2", "garbage;end=1;");
        serve();
        listenerQueue->advance(1.0);
    }
    EXPECT_EQ(count("CONTROL][DECODE"), 1u);
    listenerQueue->advance(41.0);
    auto client = connect("10.0.0.2", "garbage;end=1;");
    serve();
    EXPECT_EQ(count("CONTROL][DECODE"), 2u);
    EXPECT_TRUE(log.contains("ignored ip=10.0.0.2 error="));
    EXPECT_TRUE(log.contains(" bytes=14 suppressed=19 text=garbage;end=1; hex=67 61"));
}

}  // namespace kavro::test
