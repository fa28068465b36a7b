#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "base/UniqueFd.h"
#include "discovery/ControlListenerReadyAddress.h"
#include "discovery/ControlService.h"
#include "model/LinkPorts.h"
#include "runtime/Logger.h"
#include "support/FakeSocketCalls.h"
#include "support/LogCapture.h"
#include "support/ManualExecutor.h"
#include "support/TemporaryDirectory.h"

namespace kavro::test {

namespace {

const PeerIdentity controller{"ROVU-WIN-Bench-1", "Bench", "3.1", true};
const LocalNetworkInterfaceSnapshot link1{"usb0", "cdc_ether (USB)", "10.0.0.1", "255.255.255.0", 9};
const LocalNetworkInterfaceSnapshot link2{"usb0", "cdc_ether (USB)", "10.0.0.5", "255.255.255.0", 9};

std::string pingText() {
    return DiscoveryControlMessage{DiscoveryControlMessage::Ping{controller}}.encodedText();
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

TEST_F(ControlServiceTest, ConcurrentConnectionsAreCapped) {
    listening();
    std::vector<UniqueFd> clients;
    for (int i = 0; i < 9; ++i)
        clients.push_back(connect("10.0.0." + std::to_string(10 + i), pingText(), true));
    listenerQueue->runPending();  // accepts all nine before any is served
    EXPECT_EQ(count("control connection refused: limit reached"), 1u);
    EXPECT_TRUE(log.contains("[WARN] [CONTROL] [bg] control connection refused: limit reached ip=10.0.0.18"));
    EXPECT_EQ(readAll(clients[8].get()), "");
    connectionQueue->runPending();
    EXPECT_EQ(delivered.size(), 8u);

    auto later = connect("10.0.0.30", pingText(), true);
    serve();
    EXPECT_EQ(delivered.size(), 9u);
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
