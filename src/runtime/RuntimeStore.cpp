#include "runtime/RuntimeStore.h"

#include "runtime/Logger.h"

namespace kavro {

namespace {

constexpr const char* logTag = "RUNTIME";

// Absent texts are written "-"; a present empty text adds nothing.
std::string textOrDash(const std::optional<std::string>& text) {
    return text ? *text : "-";
}

bool listsPeer(const std::vector<DiscoveredPeerSnapshot>& peers, const std::string& id) {
    for (const auto& peer : peers) {
        if (peer.id == id) return true;
    }
    return false;
}

std::optional<std::string> firstPeerID(const std::vector<DiscoveredPeerSnapshot>& peers) {
    if (peers.empty()) return std::nullopt;
    return peers.front().id;
}

template <typename... Handlers>
struct Overloaded : Handlers... {
    using Handlers::operator()...;
};
template <typename... Handlers>
Overloaded(Handlers...) -> Overloaded<Handlers...>;

}  // namespace

RuntimeStore::RuntimeStore(RuntimeSnapshot initial) : snapshot_(std::move(initial)) {}

void RuntimeStore::setSnapshot(RuntimeSnapshot value) {
    change([&](RuntimeSnapshot& snapshot) { snapshot = std::move(value); });
}

void RuntimeStore::mutate(const std::function<void(RuntimeSnapshot&)>& assignment) {
    change(assignment);
}

void RuntimeStore::apply(RuntimeUpdate update) {
    std::visit(
        Overloaded{
            [this](RuntimeUpdate::DiscoveryInventory& kind) {
                applyDiscoveryInventory(std::move(kind.inventory));
            },
            [this](RuntimeUpdate::SelectedPeer& kind) { selectPeer(std::move(kind.id)); },
            [this](RuntimeUpdate::Session& kind) { applySession(kind.state, kind.role); },
            [this](RuntimeUpdate::Peer& kind) { applyPeer(std::move(kind.peer)); },
            [this](RuntimeUpdate::Network& kind) { applyNetwork(std::move(kind.network)); },
            [this](RuntimeUpdate::VirtualScreen& kind) { applyVirtualScreen(kind.state); },
            [this](RuntimeUpdate::Message& kind) { applyMessage(std::move(kind.text)); },
            [this](RuntimeUpdate::Reset&) { setSnapshot(RuntimeSnapshot::initial()); },
            // Every other kind is a RuntimeUpdate::Assign of one field.
            [this](auto& assign) { set(std::decay_t<decltype(assign)>::field, std::move(assign.value)); },
        },
        update.kind);
}

void RuntimeStore::applySession(SessionState state, SessionRole role) {
    const SessionState oldState = snapshot_.session;
    const SessionRole oldRole = snapshot_.role;
    set(&RuntimeSnapshot::session, state);
    set(&RuntimeSnapshot::role, role);
    if (oldState == state && oldRole == role) return;
    logInfo(logTag, "session " + rawString(oldState) + "/" + rawString(oldRole) + " -> " + rawString(state) +
                        "/" + rawString(role) +
                        " generation=" + std::to_string(snapshot_.generation.rawValue));
}

void RuntimeStore::applyPeer(PeerSnapshot peer) {
    std::string line = "peer id=" + textOrDash(peer.id) + " name=" + textOrDash(peer.name) +
                       " ip=" + textOrDash(peer.ipAddress) + " version=" + textOrDash(peer.version);
    set(&RuntimeSnapshot::peer, std::move(peer));
    logInfo(logTag, std::move(line));
}

void RuntimeStore::applyNetwork(NetworkSnapshot network) {
    const bool differs = snapshot_.network != network;
    std::string line = "network if=" + textOrDash(network.interfaceName) +
                       " ip=" + textOrDash(network.localIPAddress) +
                       " control=" + rawString(network.control) + " video=" + rawString(network.video) +
                       " input=" + rawString(network.input) + " audio=" + rawString(network.audio) +
                       " clip=" + rawString(network.clipboard);
    set(&RuntimeSnapshot::network, std::move(network));
    if (differs) logInfo(logTag, std::move(line));
}

void RuntimeStore::applyVirtualScreen(VirtualScreenState state) {
    if (snapshot_.virtualScreen != state) {
        logInfo(logTag, "virtual_screen " + rawString(snapshot_.virtualScreen) + " -> " + rawString(state));
    }
    set(&RuntimeSnapshot::virtualScreen, state);
}

void RuntimeStore::applyMessage(std::string text) {
    if (snapshot_.message != text) logInfo(logTag, "message=" + text);
    set(&RuntimeSnapshot::message, std::move(text));
}

void RuntimeStore::applyDiscoveryInventory(DiscoveryInventorySnapshot inventory) {
    // The user's choice survives as long as its peer is still listed.
    const auto& currentSelection = snapshot_.discoveryInventory.selectedPeerID;
    std::optional<std::string> selection;
    if (currentSelection && listsPeer(inventory.peers, *currentSelection)) {
        selection = currentSelection;
    } else if (inventory.selectedPeerID) {
        selection = inventory.selectedPeerID;
    } else {
        selection = firstPeerID(inventory.peers);
    }
    inventory.selectedPeerID = std::move(selection);

    const std::optional<LocalNetworkInterfaceSnapshot> link = inventory.localInterface;
    const std::optional<std::string> lastError = inventory.lastError;
    const size_t peerCount = inventory.peers.size();
    set(&RuntimeSnapshot::discoveryInventory, std::move(inventory));
    const bool settled = isSettled(snapshot_.session);

    if (link) {
        set(&RuntimeSnapshot::device, DeviceState::ready);
        mutate([&](RuntimeSnapshot& s) { s.network.interfaceName = link->name; });
        mutate([&](RuntimeSnapshot& s) { s.network.interfaceDisplayName = link->displayName; });
        mutate([&](RuntimeSnapshot& s) { s.network.localIPAddress = link->ipAddress; });
        mutate([&](RuntimeSnapshot& s) { s.network.subnetMask = link->subnetMask; });
        if (peerCount > 0) {
            set(&RuntimeSnapshot::discovery, DiscoveryState::peerFound);
            if (settled) {
                set(&RuntimeSnapshot::session, SessionState::peerFound);
                set(&RuntimeSnapshot::message,
                    "Discovered " + std::to_string(peerCount) + " remote device(s).");
                syncPeerWithSelection();
            }
        } else {
            set(&RuntimeSnapshot::discovery, lastError ? DiscoveryState::error : DiscoveryState::running);
            if (settled) {
                set(&RuntimeSnapshot::session, SessionState::discovering);
                set(&RuntimeSnapshot::message,
                    lastError.value_or("Discovery running. Waiting for remote device."));
                syncPeerWithSelection();
            }
        }
        return;
    }

    set(&RuntimeSnapshot::device, lastError ? DeviceState::error : DeviceState::waitingForDevice);
    set(&RuntimeSnapshot::discovery, lastError ? DiscoveryState::error : DiscoveryState::idle);
    mutate([](RuntimeSnapshot& s) { s.network.interfaceName.reset(); });
    mutate([](RuntimeSnapshot& s) { s.network.interfaceDisplayName.reset(); });
    mutate([](RuntimeSnapshot& s) { s.network.localIPAddress.reset(); });
    mutate([](RuntimeSnapshot& s) { s.network.subnetMask.reset(); });
    if (settled) {
        set(&RuntimeSnapshot::session, SessionState::idle);
        set(&RuntimeSnapshot::message, lastError.value_or(initialStatusMessage));
        syncPeerWithSelection();
    }
}

void RuntimeStore::selectPeer(std::optional<std::string> id) {
    const auto& peers = snapshot_.discoveryInventory.peers;
    if (id) {
        if (!listsPeer(peers, *id)) return;
    } else {
        id = firstPeerID(peers);
    }
    mutate([&](RuntimeSnapshot& s) { s.discoveryInventory.selectedPeerID = std::move(id); });
    if (isSettled(snapshot_.session)) syncPeerWithSelection();
}

void RuntimeStore::syncPeerWithSelection() {
    PeerSnapshot shown;
    if (auto peer = snapshot_.discoveryInventory.selectedPeer()) {
        shown = PeerSnapshot{peer->id, peer->name, peer->ipAddress, peer->version};
    }
    set(&RuntimeSnapshot::peer, std::move(shown));
}

}  // namespace kavro
