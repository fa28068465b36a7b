// The machine's IPv4 interface addresses as link-interface candidates, one per
// address, in the order the system lists them. Stateless; callable from any
// thread (blocking but short). Logging is the caller's: a failed enumeration
// is reported through `enumerationErrno`.
#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "model/NetworkInterface.h"

namespace kavro::platform {

struct InterfaceCandidateListing {
    std::vector<NetworkInterfaceCandidate> candidates;
    // Set when the system's address list could not be read (or was empty); the list is then empty.
    std::optional<int> enumerationErrno;
};

class NetworkInterfaceProvider {
  public:
    virtual ~NetworkInterfaceProvider() = default;
    virtual InterfaceCandidateListing candidates() const = 0;
};

// The kind an interface name implies when the system says nothing better
// (lower-cased prefix: tunnels, virtual devices, Ethernet-style names).
NetworkInterfaceKind interfaceKindForName(std::string_view name);

}  // namespace kavro::platform
