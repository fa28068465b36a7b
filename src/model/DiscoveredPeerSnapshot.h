// A remote peer as discovery last heard it.
#pragma once

#include <string>

#include "base/Clock.h"
#include "model/PeerIdentity.h"

namespace kavro {

struct DiscoveredPeerSnapshot {
    std::string id;
    std::string name;
    std::string ipAddress;
    std::string version;
    DiscoveryAdvertisedPorts ports;
    WallTime lastSeen{};
    bool supportsMF444 = false;

    bool operator==(const DiscoveredPeerSnapshot&) const = default;
};

}  // namespace kavro
