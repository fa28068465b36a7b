// The IPv4 configuration of one network interface as the link repair needs
// it: its addresses, which interface the routing table picks for a
// destination, giving it an address, and adding or replacing a network route
// through it. Each change reports the tool's exit status and output (status -1
// and the system's error text when the tool could not run). Blocking; call it
// from a service queue. The Linux implementation runs `ip` with an argument
// vector.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kavro::platform {

struct LinkToolResult {
    int status = 0;
    std::string output;  // trimmed; empty when the tool said nothing

    bool operator==(const LinkToolResult&) const = default;
};

struct LinkIPv4Address {
    std::string address;  // dotted decimal
    std::string mask;     // dotted decimal

    bool operator==(const LinkIPv4Address&) const = default;
};

class LinkRoutes {
  public:
    virtual ~LinkRoutes() = default;
    // The interface's IPv4 addresses in the system's order; none when the
    // interface does not exist or cannot be read.
    virtual std::optional<std::vector<LinkIPv4Address>> addresses(const std::string& interface) = 0;
    // The interface the routing table uses for the destination; none without a route.
    virtual std::optional<std::string> routeInterface(const std::string& destination) = 0;
    // Gives the interface the address (replacing the same address's mask) and brings it up.
    virtual LinkToolResult setAddress(const std::string& interface, const std::string& address,
                                      const std::string& mask) = 0;
    virtual LinkToolResult addNetworkRoute(const std::string& network, const std::string& mask,
                                           const std::string& interface) = 0;
    // Points the network's route at the interface, whichever interface it used before.
    virtual LinkToolResult changeNetworkRoute(const std::string& network, const std::string& mask,
                                              const std::string& interface) = 0;
    // Down, then up again.
    virtual LinkToolResult cycleLink(const std::string& interface) = 0;
};

// A kernel interface name that can be handed to a tool as one argument (1 to
// 15 characters, no white space or '/', not beginning with '-').
bool isUsableInterfaceName(const std::string& name);
// The prefix length of a contiguous dotted netmask; none otherwise.
std::optional<int> prefixLengthForNetmask(const std::string& mask);
std::string netmaskForPrefixLength(int prefixLength);

}  // namespace kavro::platform
