#include "discovery/DiscoverySockets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "base/Socket.h"
#include "base/Text.h"

namespace kavro {

std::string DiscoverySocketError::description() const {
    return socketErrorDescription(operation, code);
}

void throwDiscoverySocketError(std::string operation, int code) {
    throw DiscoverySocketError{std::move(operation), code};
}

void makeDiscoverySocketNonBlocking(platform::SocketCalls& sockets, int fd, const std::string& operation) {
    int flags = sockets.statusFlags(fd);
    if (flags < 0 || sockets.setStatusFlags(fd, flags | O_NONBLOCK) < 0) throwDiscoverySocketError(operation);
}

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

std::optional<std::string> classCBroadcast(const std::string& ipAddress) {
    auto address = ipv4Value(ipAddress);
    if (!address) return std::nullopt;
    return dottedIPv4Text(*address | 0xFFu);
}

std::vector<std::string> discoveryBroadcastTargets(const std::string& ipAddress,
                                                   const std::string& subnetMask) {
    std::vector<std::string> targets;
    auto add = [&](const std::string& target) {
        if (std::find(targets.begin(), targets.end(), target) == targets.end()) targets.push_back(target);
    };
    add(fixedDiscoveryBroadcastTarget);
    auto address = ipv4Value(ipAddress);
    auto mask = ipv4Value(subnetMask);
    if (address && mask) add(dottedIPv4Text((*address & *mask) | ~*mask));
    if (auto classC = classCBroadcast(ipAddress)) add(*classC);
    add(limitedDiscoveryBroadcastTarget);
    return targets;
}

void setDiscoverySocketOption(platform::SocketCalls& sockets, int fd, int level, int option, int value) {
    if (sockets.setIntOption(fd, level, option, value) != 0)
        throwDiscoverySocketError("setsockopt(" + std::to_string(option) + ")");
}

int makeDiscoveryReceiveSocket(platform::SocketCalls& sockets, uint16_t port, const std::string& role) {
    const int fd = sockets.openSocket(SOCK_DGRAM);
    if (fd < 0) throwDiscoverySocketError("socket(rx," + role + ")");
    try {
        setDiscoverySocketOption(sockets, fd, SOL_SOCKET, SO_BROADCAST, 1);
        setDiscoverySocketOption(sockets, fd, SOL_SOCKET, SO_REUSEADDR, 1);
        setDiscoverySocketOption(sockets, fd, SOL_SOCKET, SO_REUSEPORT, 1);
        // The arriving interface of each datagram: only the link's traffic is used.
        setDiscoverySocketOption(sockets, fd, IPPROTO_IP, IP_PKTINFO, 1);
        if (sockets.bind(fd, ipv4SocketAddress(in_addr{htonl(INADDR_ANY)}, port)) != 0) {
            throwDiscoverySocketError("bind(rx:" + std::to_string(port) + "," + role + ")");
        }
        makeDiscoverySocketNonBlocking(sockets, fd, "fcntl(rx:" + std::to_string(port) + ",O_NONBLOCK)");
    } catch (const DiscoverySocketError&) {
        sockets.close(fd);
        throw;
    }
    return fd;
}

}  // namespace kavro
