// IPv4 interface candidates from getifaddrs, with each interface's kind and
// display name read from sysfs (/sys/class/net/<name>, root configurable):
// wireless is wifi; tun/tap, ppp and tunnel types are vpn; bridges are
// virtual; a device on the USB bus is ethernet and shows its driver and "USB";
// anything else falls back to the name rule. Stateless; any thread.
#pragma once

#include <netinet/in.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/NetworkInterfaceProvider.h"

namespace kavro::platform {

// One entry of the system's interface address list; the addresses only when they are IPv4.
struct InterfaceAddressEntry {
    std::string name;
    unsigned flags = 0;
    std::optional<in_addr> address;
    std::optional<in_addr> netmask;
};

struct InterfaceDescription {
    NetworkInterfaceKind kind = NetworkInterfaceKind::other;
    std::string displayName;

    bool operator==(const InterfaceDescription&) const = default;
};

class LinuxNetworkInterfaceProvider final : public NetworkInterfaceProvider {
  public:
    // The address list, or none with the errno of the failure.
    using AddressSource = std::function<std::optional<std::vector<InterfaceAddressEntry>>(int& error)>;
    using IndexLookup = std::function<uint32_t(const std::string& name)>;

    // Empty root: Paths::system("/sys/class/net") at each call. Empty functions: getifaddrs, if_nametoindex.
    explicit LinuxNetworkInterfaceProvider(std::string sysfsRoot = "", AddressSource addresses = {},
                                           IndexLookup indexOf = {});

    InterfaceCandidateListing candidates() const override;
    InterfaceDescription describe(const std::string& name) const;

  private:
    std::string sysfsRoot() const;

    std::string sysfsRoot_;
    AddressSource addresses_;
    IndexLookup indexOf_;
};

}  // namespace kavro::platform
