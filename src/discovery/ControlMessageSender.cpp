#include "discovery/ControlMessageSender.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "base/Text.h"
#include "discovery/ControlSocketOperations.h"
#include "model/LinkPorts.h"
#include "runtime/DiagnosticMode.h"
#include "runtime/Logger.h"

namespace kavro {

namespace {

constexpr const char* tag = "CONTROL";
constexpr size_t ackChunkBytes = 256;
constexpr size_t ackLimitBytes = 1024;

std::string qualityFlag(VideoQualityMode quality) {
    return std::to_string(static_cast<int>(quality));
}

// Closes on every path once the socket exists; shut down first, as the peer must see the end at once.
class OutgoingSocket {
  public:
    explicit OutgoingSocket(int fd) : fd_(fd) {}
    ~OutgoingSocket() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
    }
    OutgoingSocket(const OutgoingSocket&) = delete;
    OutgoingSocket& operator=(const OutgoingSocket&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

void connectWithTimeout(int fd, const sockaddr_in& address) {
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return;
    if (errno != EINPROGRESS) throw ControlSocketError::system("connect", errno);
    pollfd entry{fd, POLLOUT, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(ControlMessageSender::connectWaitSeconds * 1000));
    if (ready == 0) throw ControlSocketError::message("connect timeout");
    if (ready < 0 || (entry.revents & POLLOUT) == 0) throw ControlSocketError::system("poll(connect)", errno);
    int pending = 0;
    socklen_t length = sizeof pending;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &length) != 0) {
        throw ControlSocketError::system("getsockopt(SO_ERROR)", errno);
    }
    if (pending != 0) throw ControlSocketError::system("connect", pending);
}

}  // namespace

ControlMessageSender::ControlMessageSender(std::shared_ptr<platform::SocketCalls> sockets)
    : sockets_(std::move(sockets)) {}

ControlSendResult ControlMessageSender::send(const DiscoveryControlMessage& message, const std::string& peer,
                                             uint32_t index, bool allowUDPFallback) {
    const std::string bytes = message.encodedText();
    const std::string verb(message.verb());
    if (isDiagnosticModeEnabled()) {
        logInfo("CONTROL][RAW",
                "send begin verb=" + verb + " ip=" + peer + " interface_index=" + std::to_string(index) +
                    " udp_fallback=" + (allowUDPFallback ? "1" : "0") +
                    " bytes=" + std::to_string(bytes.size()) + " text=" + truncatedLogText(bytes, 1200));
    }
    try {
        const int64_t sent = connectAndSend(bytes, peer, index, nullptr);
        logInfo(tag, "sent verb=" + verb + " ip=" + peer + " transport=tcp bytes=" + std::to_string(sent));
        return {ControlTransport::tcp, sent};
    } catch (const ControlSocketError& error) {
        logMessage("WARN", tag,
                   "tcp send failed verb=" + verb + " ip=" + peer + " error=" + error.localizedDescription());
    }
    if (!allowUDPFallback)
        throw ControlSocketError::message("TCP control send failed and UDP fallback is disabled");
    try {
        const int64_t sent = sendUDPFallback(bytes, peer, index);
        logInfo(tag, "sent verb=" + verb + " ip=" + peer +
                         " transport=udp-fallback bytes=" + std::to_string(sent));
        return {ControlTransport::udpFallback, sent};
    } catch (const ControlSocketError& error) {
        logMessage(
            "ERROR", tag,
            "udp fallback failed verb=" + verb + " ip=" + peer + " error=" + error.localizedDescription());
        throw;
    }
}

int64_t ControlMessageSender::connectAndSend(const std::string& bytes, const std::string& peer,
                                             uint32_t index, const std::function<void(int)>& reader) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) throw ControlSocketError::system("socket", errno);
    OutgoingSocket socket(fd);
    if (index != 0 && sockets_->bindToInterface(fd, index) != 0) {
        throw ControlSocketError::system("setsockopt(IP_BOUND_IF)", errno);
    }
    logInfo(tag, "TCP connect begin peer=" + peer + ":" + std::to_string(ports::control) +
                     " descriptor=" + std::to_string(fd) + " interface_index=" + std::to_string(index));
    const int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        throw ControlSocketError::system("fcntl(O_NONBLOCK)", errno);
    }
    connectWithTimeout(fd, makeIPv4SocketAddress(peer, ports::control));
    logInfo(tag, "TCP connect ready local=" + socketAddressText(fd, false) +
                     " peer=" + socketAddressText(fd, true) + " descriptor=" + std::to_string(fd));
    const int64_t written = sendAll(bytes, fd);
    if (reader) {
        ::shutdown(fd, SHUT_WR);
        // The receive timeout only bounds blocking reads; a non-blocking read would give up at once.
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
        reader(fd);
    }
    return written;
}

int64_t ControlMessageSender::sendUDPFallback(const std::string& bytes, const std::string& peer,
                                              uint32_t index) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0) throw ControlSocketError::system("socket(udp)", errno);
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    if (index != 0 && sockets_->bindToInterface(fd, index) != 0) {
        throw ControlSocketError::system("setsockopt(IP_BOUND_IF)", errno);
    }
    int64_t total = 0;
    std::vector<std::string> sentPorts;
    std::optional<ControlSocketError> lastError;
    for (uint16_t targetPort : ports::discoveryBroadcast) {
        try {
            const sockaddr_in address = makeIPv4SocketAddress(peer, targetPort);
            const ssize_t sent = ::sendto(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL,
                                          reinterpret_cast<const sockaddr*>(&address), sizeof address);
            if (sent < 0)
                throw ControlSocketError::system("sendto(udp:" + std::to_string(targetPort) + ")", errno);
            total += sent;
            sentPorts.push_back(std::to_string(targetPort));
        } catch (const ControlSocketError& error) {
            lastError = error;
            logMessage("WARN", tag,
                       "udp fallback port failed peer=" + peer + " port=" + std::to_string(targetPort) +
                           " error=" + error.localizedDescription());
        }
    }
    if (sentPorts.empty()) {
        throw lastError.value_or(ControlSocketError::message("UDP fallback failed on all discovery ports"));
    }
    logInfo(tag, "udp fallback compatibility ports peer=" + peer + " sent_ports=" + join(sentPorts, ","));
    return total;
}

bool ControlMessageSender::sendVideoQuality(const DiscoveryControlMessage& message, const std::string& peer,
                                            uint32_t index, uint64_t sequence, VideoQualityMode quality) {
    const std::string bytes = message.encodedText();
    std::string acknowledgement;
    try {
        connectAndSend(bytes, peer, index, [&](int fd) {
            setReceiveTimeout(fd, static_cast<int>(acknowledgementWaitSeconds * 1000),
                              "setsockopt(SO_RCVTIMEO)");
            acknowledgement = receiveUntilMarker(fd, ackChunkBytes, ackLimitBytes, "recv(ack)", false);
            if (acknowledgement.empty()) throw ControlSocketError::message("video quality ACK timeout");
        });
        const auto ack = DiscoveryControlMessage::parseQualityAck(acknowledgement);
        if (!ack) throw ControlSocketError::message("invalid video quality ACK");
        const bool confirmed = ack->accepted && ack->sequence == sequence && ack->quality == quality;
        logInfo("VIDEO][QUALITY][TX_ACK",
                "ip=" + peer + " quality=" + qualityFlag(quality) +
                    " quality_seq=" + std::to_string(sequence) + " ack_quality=" + qualityFlag(ack->quality) +
                    " ack_seq=" + std::to_string(ack->sequence) + " accepted=" + (ack->accepted ? "1" : "0") +
                    " confirmed=" + (confirmed ? "1" : "0"));
        return confirmed;
    } catch (const ControlSocketError& error) {
        logMessage("WARN", "VIDEO][QUALITY][TX_ACK",
                   "ip=" + peer + " quality=" + qualityFlag(quality) +
                       " quality_seq=" + std::to_string(sequence) + " error=" + error.localizedDescription());
        throw;
    }
}

}  // namespace kavro
