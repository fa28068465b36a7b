#include "model/RuntimeSnapshot.h"

namespace kavro {

const DiscoveryInventorySnapshot& DiscoveryInventorySnapshot::empty() {
    static const DiscoveryInventorySnapshot value;
    return value;
}

std::optional<DiscoveredPeerSnapshot> DiscoveryInventorySnapshot::selectedPeer() const {
    if (selectedPeerID) {
        for (const auto& peer : peers) {
            if (peer.id == *selectedPeerID) return peer;
        }
    }
    if (peers.empty()) return std::nullopt;
    return peers.front();
}

std::string PeerSnapshot::label() const {
    return name && !name->empty() ? *name : "the other computer";
}

const LocalDragSnapshot& LocalDragSnapshot::idle() {
    static const LocalDragSnapshot value;
    return value;
}

std::string DiagnosticsSnapshot::summary() const {
    if (activeWarningCount < 1) {
        return health + " U:" + std::to_string(uptimeSeconds) + "s R:" + std::to_string(reportCount);
    }
    return health + " W:" + std::to_string(activeWarningCount) + " U:" + std::to_string(uptimeSeconds) + "s";
}

const RuntimeSnapshot& RuntimeSnapshot::initial() {
    static const RuntimeSnapshot value;
    return value;
}

}  // namespace kavro
