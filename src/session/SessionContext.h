// What the session controller hands the collaborators it owns: the runtime
// store, the control channel, this side's identity and a reading of the
// running session's peer address. Main thread only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "model/PeerIdentity.h"
#include "runtime/RuntimeStore.h"
#include "session/SessionControlChannel.h"

namespace kavro {

struct SessionContext {
    std::weak_ptr<RuntimeStore> runtimeStore;
    std::shared_ptr<SessionControlChannel> channel;
    PeerIdentity localIdentity;
    std::function<std::optional<std::string>()> sessionPeer;
};

}  // namespace kavro
