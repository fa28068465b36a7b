// Local network interfaces: every IPv4 address the enumeration reports
// (candidates) and the one chosen as the link (snapshot).
#pragma once

#include <cstdint>
#include <string>

#include "model/EnumTraits.h"

namespace kavro {

enum class NetworkInterfaceKind { ethernet, wifi, vpn, virtual_, other };

template <>
struct EnumTraits<NetworkInterfaceKind> {
    static constexpr auto rawValues =
        enumTable<NetworkInterfaceKind, std::string_view>({"ethernet", "wifi", "vpn", "virtual", "other"});
};

struct NetworkInterfaceCandidate {
    std::string name;
    std::string displayName;
    std::string ipAddress;
    std::string subnetMask;
    uint32_t interfaceIndex = 0;
    NetworkInterfaceKind kind = NetworkInterfaceKind::other;
    bool isUp = false;
    bool isRunning = false;
    bool isLoopback = false;
    bool isPointToPoint = false;

    bool operator==(const NetworkInterfaceCandidate&) const = default;
};

struct LocalNetworkInterfaceSnapshot {
    std::string name;
    std::string displayName;
    std::string ipAddress;
    std::string subnetMask;
    uint32_t interfaceIndex = 0;

    bool operator==(const LocalNetworkInterfaceSnapshot&) const = default;
};

}  // namespace kavro
