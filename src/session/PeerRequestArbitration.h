// Who wins when a peer asks to take control: a repeat from the session peer
// resynchronises, a competing or self-echoed request is ignored, and when both
// sides ask at once the lower peer id stays controller (the lower address on
// equal ids, so both sides reach the same answer). Pure apart from its log lines.
#pragma once

#include <optional>
#include <string>

#include "model/PeerIdentity.h"
#include "model/RuntimeSnapshot.h"

namespace kavro {

enum class PeerRequestDecision { ignore, resynchronize, accept };

// `fromSessionPeer`: the request comes from the running session's peer.
PeerRequestDecision arbitratePeerControlRequest(const RuntimeSnapshot& snapshot, const PeerIdentity& local,
                                                const PeerIdentity& remote,
                                                const std::string& sourceIPAddress, bool fromSessionPeer);

// True when the local side stays controller of two simultaneous requests.
bool localRemainsController(const PeerIdentity& local, const PeerIdentity& remote,
                            const std::optional<std::string>& localIPAddress,
                            const std::string& remoteIPAddress);

}  // namespace kavro
