// The peers heard on the link, one entry per id and address in the order first
// heard, refreshed by every advertisement. A plain value owned by the discovery
// service and used only on its queue.
#pragma once

#include <string>
#include <vector>

#include "model/DiscoveredPeerSnapshot.h"

namespace kavro {

struct DiscoveryPeerRegistry {
    // A link joins two machines. However many addresses a host on it claims to speak
    // from within one expiry, the registry holds no more than this; an address holds
    // one entry (a new id from it replaces that entry).
    static constexpr size_t maxEntries = 32;

    struct Entry {
        DiscoveredPeerSnapshot peer;
        double lastSeenUptime = 0;

        bool operator==(const Entry&) const = default;
    };

    std::vector<Entry> entries;
    std::string localIdentityID;

    // Inserts or replaces (matched by id and address, then by address alone), so one id
    // claimed from two addresses is two entries. True when the peer is new or anything
    // but its times changed. Ignores an empty id, non-10.* addresses, and a new address
    // while the registry is full.
    bool upsert(const PeerIdentity& identity, const std::string& ipAddress,
                const DiscoveryAdvertisedPorts& ports, WallTime seen, double uptime);
    // False when an advertisement from this address would need a new entry and there is no room.
    bool hasRoomFor(const std::string& ipAddress) const;
};

// Peers sorted by name (their address when the name is empty), then address;
// localized standard comparison. A strict goes-before.
bool discoveredPeerOrder(const DiscoveredPeerSnapshot& a, const DiscoveredPeerSnapshot& b);
// A stable sort by that order.
std::vector<DiscoveredPeerSnapshot> sortedPeers(std::vector<DiscoveredPeerSnapshot> peers);

// A peer as log lines name it: its name, or its address when the name is empty.
const std::string& peerLogName(const DiscoveredPeerSnapshot& peer);

}  // namespace kavro
