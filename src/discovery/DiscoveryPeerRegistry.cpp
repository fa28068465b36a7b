#include "discovery/DiscoveryPeerRegistry.h"

#include <algorithm>

#include "base/Socket.h"
#include "base/Text.h"

namespace kavro {

namespace {

bool sameExceptTimes(const DiscoveredPeerSnapshot& a, const DiscoveredPeerSnapshot& b) {
    return a.id == b.id && a.name == b.name && a.ipAddress == b.ipAddress && a.version == b.version &&
           a.ports == b.ports && a.supportsMF444 == b.supportsMF444;
}

}  // namespace

bool DiscoveryPeerRegistry::upsert(const PeerIdentity& identity, const std::string& ipAddress,
                                   const DiscoveryAdvertisedPorts& ports, WallTime seen, double uptime) {
    if (identity.id.empty() || !hasLinkPrefix(ipAddress)) return false;
    DiscoveredPeerSnapshot peer{identity.id, identity.name,         ipAddress, identity.version, ports,
                                seen,        identity.supportsMF444};
    // One entry per id and address: another host naming a listed id gets an entry of its own
    // rather than taking the listed one over; a new id from a known address is that host restarted.
    auto match = std::find_if(entries.begin(), entries.end(), [&](const Entry& entry) {
        return entry.peer.id == peer.id && entry.peer.ipAddress == ipAddress;
    });
    if (match == entries.end()) {
        match = std::find_if(entries.begin(), entries.end(),
                             [&](const Entry& entry) { return entry.peer.ipAddress == ipAddress; });
    }
    if (match == entries.end()) {
        if (entries.size() >= maxEntries) return false;
        entries.push_back({std::move(peer), uptime});
        return true;
    }
    const bool changed = !sameExceptTimes(match->peer, peer);
    *match = {std::move(peer), uptime};
    return changed;
}

bool DiscoveryPeerRegistry::hasRoomFor(const std::string& ipAddress) const {
    return entries.size() < maxEntries ||
           std::any_of(entries.begin(), entries.end(),
                       [&](const Entry& entry) { return entry.peer.ipAddress == ipAddress; });
}

const std::string& peerLogName(const DiscoveredPeerSnapshot& peer) {
    return peer.name.empty() ? peer.ipAddress : peer.name;
}

bool discoveredPeerOrder(const DiscoveredPeerSnapshot& a, const DiscoveredPeerSnapshot& b) {
    const int byKey = localizedStandardCompare(peerLogName(a), peerLogName(b));
    if (byKey != 0) return byKey < 0;
    return localizedStandardCompare(a.ipAddress, b.ipAddress) < 0;
}

std::vector<DiscoveredPeerSnapshot> sortedPeers(std::vector<DiscoveredPeerSnapshot> peers) {
    std::stable_sort(peers.begin(), peers.end(), discoveredPeerOrder);
    return peers;
}

}  // namespace kavro
