// One change request for the runtime store: 21 kinds, each with its payload.
// Build them with the named constructors (RuntimeUpdate::session(state, role),
// RuntimeUpdate::message(text), RuntimeUpdate::reset(), ...); the store's
// apply() carries them out and writes the "RUNTIME" lines some kinds ask for.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "model/RuntimeSnapshot.h"

namespace kavro {

namespace runtime_update_detail {
template <typename Member>
struct SnapshotFieldType;
template <typename T>
struct SnapshotFieldType<T RuntimeSnapshot::*> {
    using type = T;
};
}  // namespace runtime_update_detail

struct RuntimeUpdate {
    // The kinds that only assign one field of the snapshot and log nothing.
    template <auto Field>
    struct Assign {
        static constexpr auto field = Field;
        typename runtime_update_detail::SnapshotFieldType<decltype(Field)>::type value;
    };
    struct DiscoveryInventory {
        DiscoveryInventorySnapshot inventory;
    };
    struct SelectedPeer {
        std::optional<std::string> id;
    };
    struct Session {
        SessionState state;
        SessionRole role;
    };
    struct Peer {
        PeerSnapshot peer;
    };
    struct Network {
        NetworkSnapshot network;
    };
    struct VirtualScreen {
        VirtualScreenState state;
    };
    struct Message {
        std::string text;
    };
    struct Reset {};

    using Kind =
        std::variant<Assign<&RuntimeSnapshot::device>, Assign<&RuntimeSnapshot::discovery>,
                     DiscoveryInventory, SelectedPeer, Session, Peer, Network,
                     Assign<&RuntimeSnapshot::video>, Assign<&RuntimeSnapshot::videoMetrics>,
                     Assign<&RuntimeSnapshot::input>, Assign<&RuntimeSnapshot::audio>,
                     Assign<&RuntimeSnapshot::clipboard>, Assign<&RuntimeSnapshot::transfer>,
                     Assign<&RuntimeSnapshot::localDrag>, Assign<&RuntimeSnapshot::hid>, VirtualScreen,
                     Assign<&RuntimeSnapshot::permission>, Assign<&RuntimeSnapshot::diagnostics>,
                     Assign<&RuntimeSnapshot::remoteDesktopLocked>, Message, Reset>;

    Kind kind;

    static RuntimeUpdate device(DeviceState state) { return {Assign<&RuntimeSnapshot::device>{state}}; }
    static RuntimeUpdate discovery(DiscoveryState state) {
        return {Assign<&RuntimeSnapshot::discovery>{state}};
    }
    static RuntimeUpdate discoveryInventory(DiscoveryInventorySnapshot inventory) {
        return {DiscoveryInventory{std::move(inventory)}};
    }
    static RuntimeUpdate selectedPeer(std::optional<std::string> id) { return {SelectedPeer{std::move(id)}}; }
    static RuntimeUpdate session(SessionState state, SessionRole role) { return {Session{state, role}}; }
    static RuntimeUpdate peer(PeerSnapshot peer) { return {Peer{std::move(peer)}}; }
    static RuntimeUpdate network(NetworkSnapshot network) { return {Network{std::move(network)}}; }
    static RuntimeUpdate video(VideoState state) { return {Assign<&RuntimeSnapshot::video>{state}}; }
    static RuntimeUpdate videoMetrics(VideoMetricsSnapshot metrics) {
        return {Assign<&RuntimeSnapshot::videoMetrics>{std::move(metrics)}};
    }
    static RuntimeUpdate input(InputState state) { return {Assign<&RuntimeSnapshot::input>{state}}; }
    static RuntimeUpdate audio(AudioState state) { return {Assign<&RuntimeSnapshot::audio>{state}}; }
    static RuntimeUpdate clipboard(ClipboardState state) {
        return {Assign<&RuntimeSnapshot::clipboard>{state}};
    }
    static RuntimeUpdate transfer(TransferSnapshot transfer) {
        return {Assign<&RuntimeSnapshot::transfer>{std::move(transfer)}};
    }
    static RuntimeUpdate localDrag(LocalDragSnapshot drag) {
        return {Assign<&RuntimeSnapshot::localDrag>{std::move(drag)}};
    }
    static RuntimeUpdate hid(HIDState state) { return {Assign<&RuntimeSnapshot::hid>{state}}; }
    static RuntimeUpdate virtualScreen(VirtualScreenState state) { return {VirtualScreen{state}}; }
    static RuntimeUpdate permission(PermissionState state) {
        return {Assign<&RuntimeSnapshot::permission>{state}};
    }
    static RuntimeUpdate diagnostics(DiagnosticsSnapshot diagnostics) {
        return {Assign<&RuntimeSnapshot::diagnostics>{std::move(diagnostics)}};
    }
    static RuntimeUpdate remoteDesktopLocked(bool locked) {
        return {Assign<&RuntimeSnapshot::remoteDesktopLocked>{locked}};
    }
    static RuntimeUpdate message(std::string text) { return {Message{std::move(text)}}; }
    static RuntimeUpdate reset() { return {Reset{}}; }
};

}  // namespace kavro
