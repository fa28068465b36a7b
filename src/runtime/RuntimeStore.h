// The process's one observable runtime snapshot; main thread only. Every
// assignment (the whole snapshot, one field, or one part of a field) is one
// change: willChange() fires before it and snapshotChanged() after it with the
// new snapshot, also when the value is unchanged. An operation that assigns
// several fields notifies once per field, in the middle of the operation.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "base/Observable.h"
#include "model/RuntimeSnapshot.h"
#include "runtime/RuntimeUpdate.h"

namespace kavro {

class RuntimeStore {
  public:
    explicit RuntimeStore(RuntimeSnapshot initial = RuntimeSnapshot::initial());
    RuntimeStore(const RuntimeStore&) = delete;
    RuntimeStore& operator=(const RuntimeStore&) = delete;

    // Changes with the next assignment; copy what must outlive it.
    const RuntimeSnapshot& snapshot() const { return snapshot_; }

    void setSnapshot(RuntimeSnapshot value);
    template <typename T>
    void set(T RuntimeSnapshot::*field, std::type_identity_t<T> value) {
        change([&](RuntimeSnapshot& snapshot) { snapshot.*field = std::move(value); });
    }
    // For assigning one part of a field (network.video, videoMetrics.sentFrames, ...).
    void mutate(const std::function<void(RuntimeSnapshot&)>& assignment);

    void apply(RuntimeUpdate update);
    // Stores discovery's inventory and derives device, discovery and the link texts;
    // while the session is settled also the session state, message and shown peer.
    void applyDiscoveryInventory(DiscoveryInventorySnapshot inventory);
    // An id that is not listed changes nothing; none selects the first listed peer.
    void selectPeer(std::optional<std::string> id);

    Signal<>& willChange() { return willChange_; }
    Signal<const RuntimeSnapshot&>& snapshotChanged() { return snapshotChanged_; }

  private:
    template <typename Assignment>
    void change(Assignment&& assignment) {
        willChange_.emit();
        assignment(snapshot_);
        snapshotChanged_.emit(snapshot_);
    }

    void applySession(SessionState state, SessionRole role);
    void applyPeer(PeerSnapshot peer);
    void applyNetwork(NetworkSnapshot network);
    void applyVirtualScreen(VirtualScreenState state);
    void applyMessage(std::string text);
    void syncPeerWithSelection();

    RuntimeSnapshot snapshot_;
    Signal<> willChange_;
    Signal<const RuntimeSnapshot&> snapshotChanged_;
};

}  // namespace kavro
