// The socket layer of the discovery service: opening and closing the two
// receive sockets and the transmit socket, the receive loop with its source
// filter, the broadcast burst and the silence warning.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "base/Socket.h"
#include "base/Text.h"
#include "discovery/DiscoveryService.h"
#include "model/LinkPorts.h"
#include "runtime/DiagnosticMode.h"
#include "runtime/Logger.h"

namespace kavro {

namespace {

constexpr const char* tag = "DISCOVERY";
constexpr double broadcastErrorRepeatSeconds = 5.0;
constexpr double silenceWarningAfterSeconds = 6.0;
constexpr double silenceWarningRepeatSeconds = 15.0;
constexpr const char* fixedBroadcastTarget = "10.255.255.255";
constexpr const char* limitedBroadcastTarget = "255.255.255.255";

[[noreturn]] void fail(std::string operation, int code = errno) {
    throw DiscoverySocketError{std::move(operation), code};
}

void makeNonBlocking(platform::SocketCalls& sockets, int fd, const std::string& operation) {
    int flags = sockets.statusFlags(fd);
    if (flags < 0 || sockets.setStatusFlags(fd, flags | O_NONBLOCK) < 0) fail(operation);
}

std::optional<std::string> classCBroadcast(const std::string& ipAddress) {
    auto address = ipv4Value(ipAddress);
    if (!address) return std::nullopt;
    return dottedIPv4Text(*address | 0xFFu);
}

}  // namespace

std::optional<uint32_t> ipv4Value(const std::string& text) {
    std::vector<std::string> pieces;
    for (auto& piece : split(text, '.')) {
        if (!piece.empty()) pieces.push_back(piece);
    }
    if (pieces.size() != 4) return std::nullopt;
    uint32_t value = 0;
    for (const auto& piece : pieces) {
        if (!std::all_of(piece.begin(), piece.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            return std::nullopt;
        }
        const auto octet = parseUInt64(piece);
        if (!octet || *octet > 255) return std::nullopt;
        value = (value << 8) | static_cast<uint32_t>(*octet);
    }
    return value;
}

std::string dottedIPv4Text(uint32_t value) {
    return std::to_string(value >> 24) + "." + std::to_string((value >> 16) & 0xFF) + "." +
           std::to_string((value >> 8) & 0xFF) + "." + std::to_string(value & 0xFF);
}

std::vector<std::string> discoveryBroadcastTargets(const std::string& ipAddress,
                                                   const std::string& subnetMask) {
    std::vector<std::string> targets;
    auto add = [&](const std::string& target) {
        if (std::find(targets.begin(), targets.end(), target) == targets.end()) targets.push_back(target);
    };
    add(fixedBroadcastTarget);
    auto address = ipv4Value(ipAddress);
    auto mask = ipv4Value(subnetMask);
    if (address && mask) add(dottedIPv4Text((*address & *mask) | ~*mask));
    if (auto classC = classCBroadcast(ipAddress)) add(*classC);
    add(limitedBroadcastTarget);
    return targets;
}

void setDiscoverySocketOption(platform::SocketCalls& sockets, int fd, int level, int option, int value) {
    if (sockets.setIntOption(fd, level, option, value) != 0)
        fail("setsockopt(" + std::to_string(option) + ")");
}

int makeDiscoveryReceiveSocket(platform::SocketCalls& sockets, uint16_t port, const std::string& role) {
    const int fd = sockets.openSocket(SOCK_DGRAM);
    if (fd < 0) fail("socket(rx," + role + ")");
    try {
        setDiscoverySocketOption(sockets, fd, SOL_SOCKET, SO_BROADCAST, 1);
        setDiscoverySocketOption(sockets, fd, SOL_SOCKET, SO_REUSEADDR, 1);
        setDiscoverySocketOption(sockets, fd, SOL_SOCKET, SO_REUSEPORT, 1);
        // The arriving interface of each datagram: only the link's traffic is used.
        setDiscoverySocketOption(sockets, fd, IPPROTO_IP, IP_PKTINFO, 1);
        if (sockets.bind(fd, ipv4SocketAddress(in_addr{htonl(INADDR_ANY)}, port)) != 0) {
            fail("bind(rx:" + std::to_string(port) + "," + role + ")");
        }
        makeNonBlocking(sockets, fd, "fcntl(rx:" + std::to_string(port) + ",O_NONBLOCK)");
    } catch (const DiscoverySocketError&) {
        sockets.close(fd);
        throw;
    }
    return fd;
}

void DiscoveryService::openSockets(const NetworkInterfaceCandidate& candidate) {
    const int primary = makeDiscoveryReceiveSocket(*sockets_, ports::discoveryPrimary, "primary");
    int legacy = -1;
    try {
        legacy = makeDiscoveryReceiveSocket(*sockets_, ports::discoveryLegacy, "legacy");
    } catch (const DiscoverySocketError& error) {
        logMessage("WARN", tag,
                   "legacy listener unavailable port=" + std::to_string(ports::discoveryLegacy) +
                       " error=" + error.description() +
                       "; primary=" + std::to_string(ports::discoveryPrimary) + " remains active");
    }
    int transmit = -1;
    try {
        transmit = sockets_->openSocket(SOCK_DGRAM);
        if (transmit < 0) fail("socket(tx)");
        setDiscoverySocketOption(*sockets_, transmit, SOL_SOCKET, SO_BROADCAST, 1);
        setDiscoverySocketOption(*sockets_, transmit, SOL_SOCKET, SO_REUSEADDR, 1);
        if (sockets_->bindToInterface(transmit, candidate.interfaceIndex) != 0)
            fail("setsockopt(tx,IP_BOUND_IF)");
        auto local = parseIPv4(candidate.ipAddress);
        if (!local) fail("inet_pton(tx-local)", EINVAL);
        if (sockets_->bind(transmit, ipv4SocketAddress(*local, 0)) != 0) fail("bind(tx-local)");
        makeNonBlocking(*sockets_, transmit, "fcntl(tx,O_NONBLOCK)");
    } catch (const DiscoverySocketError&) {
        sockets_->close(primary);
        if (legacy >= 0) sockets_->close(legacy);
        if (transmit >= 0) sockets_->close(transmit);
        throw;
    }

    const uint64_t generation = ++socketGeneration_;
    socketDescriptor_ = primary;
    legacySocketDescriptor_ = legacy;
    transmitSocketDescriptor_ = transmit;
    socketOpenedUptime_ = uptime();
    receivedDatagramCountAtSocketOpen_ = counters_.receivedDatagramCount;
    rawPacketLogBudget_ = isDiagnosticModeEnabled() ? 20 : 8;
    didLogBroadcastPlan_ = false;
    didLogInitialAdvertisementHoldoff_ = false;
    readSource_ = watch(primary, generation);
    if (legacy >= 0) legacyReadSource_ = watch(legacy, generation);

    sockaddr_in transmitAddress{};
    const int transmitPort =
        sockets_->localAddress(transmit, transmitAddress) == 0 ? ntohs(transmitAddress.sin_port) : 0;
    logInfo(
        tag,
        "UDP listeners started primary=0.0.0.0:" + std::to_string(ports::discoveryPrimary) + " legacy=" +
            (legacy >= 0 ? "0.0.0.0:" + std::to_string(ports::discoveryLegacy) : std::string("unavailable")) +
            " interface=" + candidate.name + " tx=" + candidate.ipAddress + ":" +
            std::to_string(transmitPort) + " tx_if=" + std::to_string(candidate.interfaceIndex));
}

std::unique_ptr<platform::ReadSource> DiscoveryService::watch(int fd, uint64_t generation) {
    std::weak_ptr<DiscoveryService> weak = weak_from_this();
    return sockets_->watchReadable(fd, queue_, [weak, generation, fd] {
        auto self = weak.lock();
        if (self && self->socketGeneration_ == generation) self->drainSocket(fd);
    });
}

void DiscoveryService::closeSockets() {
    ++socketGeneration_;
    auto primarySource = std::move(readSource_);
    auto legacySource = std::move(legacyReadSource_);
    const int descriptors[] = {std::exchange(socketDescriptor_, -1),
                               std::exchange(legacySocketDescriptor_, -1),
                               std::exchange(transmitSocketDescriptor_, -1)};
    socketOpenedUptime_ = 0;
    didLogInitialAdvertisementHoldoff_ = false;
    if (primarySource) primarySource->cancel();
    if (legacySource) legacySource->cancel();
    for (int fd : descriptors) {
        if (fd >= 0) sockets_->close(fd);
    }
}

void DiscoveryService::drainSocket(int fd) {
    if (!running_) return;
    for (;;) {
        char buffer[receiveBufferSize] = {};
        sockaddr_in sourceAddress{};
        uint32_t arrivalIndex = 0;
        const ssize_t count = sockets_->receiveFrom(fd, buffer, sizeof buffer, sourceAddress, arrivalIndex);
        if (count < 0) break;
        if (count == 0) return;
        counters_.receivedDatagramCount += 1;
        const std::string source = ipv4String(sourceAddress.sin_addr);
        // A datagram longer than the buffer arrived cut: it is no message, whatever its start says.
        if (static_cast<size_t>(count) > sizeof buffer) {
            warnIgnoredDatagram("ignored oversized datagram from=" + source + " bytes=" +
                                std::to_string(count) + " limit=" + std::to_string(sizeof buffer));
            if (!running_) return;
            continue;
        }
        const std::string data(buffer, static_cast<size_t>(count));
        if (!source.empty()) {
            const bool fromLink = startsWith(source, "10.");
            if (rawPacketLogBudget_ > 0) {
                rawPacketLogBudget_ -= 1;
                logDebug("DISCOVERY][RAW",
                         "recv from=" + source + ":" + std::to_string(ntohs(sourceAddress.sin_port)) +
                             " bytes=" + std::to_string(count) + " kavro=" + (fromLink ? "1" : "0") +
                             " text=" + truncatedLogText(data, 1200) + " hex=" + hexPreview(data, 64));
            }
            // The receive sockets listen on every address: only the peer on the selected link counts.
            if (fromLink && activeInterface_ && source != activeInterface_->ipAddress &&
                arrivalIndex == activeInterface_->interfaceIndex) {
                counters_.receivedPacketCount += 1;
                handleDatagram(data, source);
            }
        }
        if (!running_) return;
    }
    const int error = errno;
    if (error == EAGAIN || error == EWOULDBLOCK) return;
    logMessage("WARN", tag, "recvfrom failed errno=" + std::to_string(error) + " " + std::strerror(error));
}

void DiscoveryService::broadcastDiscover() {
    if (socketDescriptor_ < 0 || transmitSocketDescriptor_ < 0 || !activeInterface_) return;
    const NetworkInterfaceCandidate a = *activeInterface_;
    const DiscoveryControlMessage message{
        DiscoveryControlMessage::Discover{localIdentity_, ports::advertised}};
    const std::string payload = message.encodedText();
    const auto targets = discoveryBroadcastTargets(a.ipAddress, a.subnetMask);
    if (!didLogBroadcastPlan_) {
        didLogBroadcastPlan_ = true;
        logInfo(tag, "broadcast plan interface=" + a.name + " local=" + a.ipAddress + "/" + a.subnetMask +
                         " ports=" + std::to_string(ports::discoveryPrimary) + "," +
                         std::to_string(ports::discoveryLegacy) + " targets=" + join(targets, ",") +
                         " payload=" + truncatedLogText(payload, 1200));
    }
    const auto classC = classCBroadcast(a.ipAddress);
    bool sentAny = false;
    std::optional<int32_t> failureCode;
    for (const auto& target : targets) {
        for (uint16_t port : ports::discoveryBroadcast) {
            try {
                send(payload, target, port);
                sentAny = true;
                if (target == fixedBroadcastTarget) {
                    counters_.fixedBroadcastCount += 1;
                } else if (target == limitedBroadcastTarget) {
                    counters_.limitedBroadcastCount += 1;
                } else if (classC && target == *classC) {
                    counters_.classCBroadcastCount += 1;
                } else {
                    counters_.directedBroadcastCount += 1;
                }
            } catch (const DiscoverySocketError& error) {
                failureCode = error.code;
            }
        }
    }
    if (sentAny) {
        lastBroadcastErrorCode_ = 0;
        return;
    }
    const int32_t code = failureCode.value_or(errno);
    if (code == EAGAIN || code == EWOULDBLOCK) return;
    const double now = uptime();
    if (code != lastBroadcastErrorCode_ || now - lastBroadcastErrorUptime_ >= broadcastErrorRepeatSeconds) {
        lastBroadcastErrorCode_ = code;
        lastBroadcastErrorUptime_ = now;
        logMessage("WARN", tag,
                   "broadcast failed targets=" + join(targets, ",") + " errno=" + std::to_string(code) + " " +
                       std::strerror(code));
    }
}

size_t DiscoveryService::send(const std::string& payload, const std::string& target, uint16_t port) {
    auto address = parseIPv4(target);
    if (!address) fail("inet_pton(" + target + ")", EINVAL);
    const ssize_t sent = sockets_->sendTo(transmitSocketDescriptor_, payload.data(), payload.size(),
                                          ipv4SocketAddress(*address, port));
    if (sent < 0) fail("sendto(" + target + ":" + std::to_string(port) + ")");
    return static_cast<size_t>(sent);
}

void DiscoveryService::warnIfSilent(double now) {
    if (counters_.receivedDatagramCount != receivedDatagramCountAtSocketOpen_) return;
    if (!(socketOpenedUptime_ > 0 && now - socketOpenedUptime_ >= silenceWarningAfterSeconds &&
          now - lastSilentWarningUptime_ >= silenceWarningRepeatSeconds)) {
        return;
    }
    lastSilentWarningUptime_ = now;
    logMessage(
        "WARN", tag,
        "no UDP datagrams received; RX remains open and TX compatibility broadcasts continue interface=" +
            (activeInterface_ ? activeInterface_->name : std::string("-")) +
            " ip=" + (activeInterface_ ? activeInterface_->ipAddress : std::string("-")) +
            " tx_fixed=" + std::to_string(counters_.fixedBroadcastCount) +
            " tx_directed=" + std::to_string(counters_.directedBroadcastCount) +
            " tx_limited=" + std::to_string(counters_.limitedBroadcastCount) +
            " tx_c24=" + std::to_string(counters_.classCBroadcastCount));
}

}  // namespace kavro
