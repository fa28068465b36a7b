// The socket and address steps of discovery: the receive sockets, the
// broadcast targets of the link interface, IPv4 text, and the error every
// failed step raises.
#pragma once

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/SocketCalls.h"

namespace kavro {

// The failure of one socket step; described as "<operation> failed errno=<code> <text>".
struct DiscoverySocketError {
    std::string operation;
    int32_t code = 0;

    std::string description() const;
};

inline constexpr const char* fixedDiscoveryBroadcastTarget = "10.255.255.255";
inline constexpr const char* limitedDiscoveryBroadcastTarget = "255.255.255.255";

[[noreturn]] void throwDiscoverySocketError(std::string operation, int code = errno);
void makeDiscoverySocketNonBlocking(platform::SocketCalls& sockets, int fd, const std::string& operation);

// Dotted IPv4 text to a value whose highest byte is the first octet, and back.
std::optional<uint32_t> ipv4Value(const std::string& text);
std::string dottedIPv4Text(uint32_t value);
// The /24 broadcast address of dotted IPv4 text.
std::optional<std::string> classCBroadcast(const std::string& ipAddress);
// "10.255.255.255", the subnet's directed broadcast, the /24 broadcast, "255.255.255.255"; no repeats.
std::vector<std::string> discoveryBroadcastTargets(const std::string& ipAddress,
                                                   const std::string& subnetMask);
// A bound, non-blocking UDP socket on 0.0.0.0:port that reports the arriving interface.
int makeDiscoveryReceiveSocket(platform::SocketCalls& sockets, uint16_t port, const std::string& role);
void setDiscoverySocketOption(platform::SocketCalls& sockets, int fd, int level, int option, int value);

}  // namespace kavro
