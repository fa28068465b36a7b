// The clipboard channel as the pipeline coordinator drives it: started once
// per session generation (the controlled side serves, the controller
// connects), asked whether it needs a restart, and stopped. Main thread.
#pragma once

#include <cstdint>
#include <string>

#include "model/SessionState.h"

namespace kavro {

class ClipboardChannel {
  public:
    virtual ~ClipboardChannel() = default;
    // Ends the previous session first; starts nothing unless both addresses are in 10.*.
    virtual void start(SessionRole role, bool isServer, const std::string& peerIPAddress,
                       const std::string& localIPAddress, uint16_t port, SessionGeneration generation) = 0;
    // publish: also show the channel as disconnected.
    virtual void stop(bool publish) = 0;
    // True unless the channel of this generation is connecting or connected.
    virtual bool needsRestart(SessionGeneration generation) = 0;
};

}  // namespace kavro
