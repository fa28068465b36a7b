// The control sender against real sockets: the test runs in the local end of
// a namespace pair, its "peer" listens in the other end, and the pair's silent
// address swallows everything sent to it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "base/Socket.h"
#include "base/UniqueFd.h"
#include "discovery/ControlService.h"
#include "model/LinkPorts.h"
#include "platform/linux/system/LinuxSocketCalls.h"
#include "support/LogCapture.h"
#include "support/net/NetworkNamespace.h"

namespace kavro::test {

namespace {

const std::string peer = NetworkNamespacePair::peerAddress;
const std::string silent = NetworkNamespacePair::silentAddress;
const PeerIdentity identity{"ROVU-MAC-alpha-1", "alpha", "20260825.5", true};

UniqueFd boundSocket(int type, uint16_t port) {
    UniqueFd fd(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
    int one = 1;
    setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr = *parseIPv4(peer);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    if (type == SOCK_STREAM) {
        EXPECT_EQ(::listen(fd.get(), 8), 0);
    }
    timeval timeout{3, 0};
    setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    return fd;
}

// Accepts one connection, reads what the sender wrote until it shut its side, answers, closes.
std::string serveOne(int listener, const std::optional<std::string>& reply) {
    UniqueFd connection(::accept(listener, nullptr, nullptr));
    std::string request;
    char buffer[1024];
    ssize_t n = 0;
    while ((n = ::recv(connection.get(), buffer, sizeof buffer, 0)) > 0) request.append(buffer, size_t(n));
    if (reply) ::send(connection.get(), reply->data(), reply->size(), MSG_NOSIGNAL);
    return request;
}

class ControlSendingNamespaceTest : public testing::Test {
  protected:
    void SetUp() override {
        KAVRO_ENTER_LOCAL_NAMESPACE(netns);
        log = std::make_unique<LogCapture>();
        // Its queues start here, inside the local namespace.
        ControlServiceDependencies dependencies;
        dependencies.sockets = std::make_shared<platform::LinuxSocketCalls>();
        service = ControlService::create([](const IncomingControlEnvelope&) {}, dependencies);
    }
    void TearDown() override { service.reset(); }

    // A socket of the peer, bound to its address.
    UniqueFd peerSocket(int type, uint16_t port) {
        UniqueFd fd;
        netns->startInPeer([&] { fd = boundSocket(type, port); }).join();
        return fd;
    }

    std::variant<ControlService::SendResult, ControlSocketError> send(const DiscoveryControlMessage& message,
                                                                      const std::string& to,
                                                                      bool fallback = true) {
        std::promise<std::variant<ControlService::SendResult, ControlSocketError>> done;
        service->send(message, to, fallback, [&](const auto& result) { done.set_value(result); });
        return done.get_future().get();
    }
    std::variant<bool, ControlSocketError> sendQuality(uint64_t sequence, VideoQualityMode quality) {
        const DiscoveryControlMessage message{
            DiscoveryControlMessage::VideoQuality{identity, quality, sequence, true}};
        std::promise<std::variant<bool, ControlSocketError>> done;
        service->sendVideoQuality(message, peer, sequence, quality,
                                  [&](const auto& result) { done.set_value(result); });
        return done.get_future().get();
    }
    static std::string errorOf(const std::variant<ControlService::SendResult, ControlSocketError>& result) {
        const auto* error = std::get_if<ControlSocketError>(&result);
        return error ? error->localizedDescription() : "";
    }

    std::unique_ptr<NetworkNamespacePair> netns;
    std::unique_ptr<LogCapture> log;
    std::shared_ptr<ControlService> service;
};

}  // namespace

TEST_F(ControlSendingNamespaceTest, VideoQualityWaitsForTheAcknowledgement) {
    struct Case {
        const char* what;
        std::optional<std::string> reply;  // none: close without writing
        std::variant<bool, std::string> expected;
    };
    using Q = VideoQualityMode;
    const Case cases[] = {
        {"accepted", DiscoveryControlMessage::qualityAckText(5, Q::ultra, true), true},
        {"refused", DiscoveryControlMessage::qualityAckText(5, Q::ultra, false), false},
        {"another sequence", DiscoveryControlMessage::qualityAckText(4, Q::ultra, true), false},
        {"no answer", std::nullopt, std::string("video quality ACK timeout")},
        {"unparsable answer", std::string("ROVU_ACK;nonsense;end=1;"),
         std::string("invalid video quality ACK")},
    };
    auto listener = peerSocket(SOCK_STREAM, ports::control);
    for (const auto& c : cases) {
        std::string request;
        std::thread server([&] { request = serveOne(listener.get(), c.reply); });
        const auto result = sendQuality(5, Q::ultra);
        server.join();
        EXPECT_EQ(DiscoveryControlMessage::decode(request).verb(), "ROVU_VIDEO_QUALITY") << c.what;
        if (const bool* confirmed = std::get_if<bool>(&c.expected)) {
            ASSERT_TRUE(std::holds_alternative<bool>(result))
                << c.what << ": " << std::get<ControlSocketError>(result).localizedDescription();
            EXPECT_EQ(std::get<bool>(result), *confirmed) << c.what;
        } else {
            ASSERT_TRUE(std::holds_alternative<ControlSocketError>(result)) << c.what;
            EXPECT_EQ(std::get<ControlSocketError>(result).localizedDescription(),
                      std::get<std::string>(c.expected))
                << c.what;
        }
    }
    EXPECT_TRUE(
        log->contains("ip=10.77.0.2 quality=1 quality_seq=5 ack_quality=1 ack_seq=5 accepted=1 confirmed=1"));
    EXPECT_TRUE(
        log->contains("[WARN] [VIDEO][QUALITY][TX_ACK] [bg] ip=10.77.0.2 quality=1 quality_seq=5 "
                      "error=video quality ACK timeout"));
}

TEST_F(ControlSendingNamespaceTest, MessagesGoOverTCPOrFallBackToTheDiscoveryPorts) {
    const DiscoveryControlMessage ping{DiscoveryControlMessage::Ping{identity}};
    const std::string bytes = ping.encodedText();
    auto primary = peerSocket(SOCK_DGRAM, 38999);
    auto legacy = peerSocket(SOCK_DGRAM, 58999);

    // Refused: both discovery ports get the same bytes.
    auto result = send(ping, peer);
    ASSERT_TRUE(std::holds_alternative<ControlService::SendResult>(result)) << errorOf(result);
    EXPECT_EQ(std::get<ControlService::SendResult>(result),
              (ControlService::SendResult{ControlTransport::udpFallback, int64_t(2 * bytes.size())}));
    for (int fd : {primary.get(), legacy.get()}) {
        char buffer[2048];
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        EXPECT_EQ(std::string(buffer, n > 0 ? size_t(n) : 0), bytes);
    }
    EXPECT_TRUE(log->contains("tcp send failed verb=ROVU_PING ip=10.77.0.2 error=connect failed errno=" +
                              std::to_string(ECONNREFUSED)));

    result = send(ping, peer, false);
    EXPECT_EQ(errorOf(result), "TCP control send failed and UDP fallback is disabled");

    result = send(ping, "peer.local");
    EXPECT_EQ(errorOf(result), "invalid IPv4 address peer.local");
    EXPECT_TRUE(
        log->contains("udp fallback port failed peer=peer.local port=58999 error=invalid IPv4 address "
                      "peer.local"));
    EXPECT_TRUE(log->contains("[ERROR] [CONTROL] [bg] udp fallback failed verb=ROVU_PING ip=peer.local"));

    // Nobody answers at the silent address: the connect wait ends, then the datagrams go.
    result = send(ping, silent);
    EXPECT_TRUE(std::holds_alternative<ControlService::SendResult>(result)) << errorOf(result);
    EXPECT_TRUE(log->contains("tcp send failed verb=ROVU_PING ip=" + silent + " error=connect timeout"));

    // With a listener: one connection carrying the message.
    auto listener = peerSocket(SOCK_STREAM, ports::control);
    std::string received;
    std::thread server([&] { received = serveOne(listener.get(), std::nullopt); });
    result = send(ping, peer);
    server.join();
    ASSERT_TRUE(std::holds_alternative<ControlService::SendResult>(result)) << errorOf(result);
    EXPECT_EQ(std::get<ControlService::SendResult>(result),
              (ControlService::SendResult{ControlTransport::tcp, int64_t(bytes.size())}));
    EXPECT_EQ(received, bytes);
    EXPECT_TRUE(log->contains("sent verb=ROVU_PING ip=10.77.0.2 transport=tcp bytes=" +
                              std::to_string(bytes.size())));
}

}  // namespace kavro::test
