// The controlled side's video as the session controller steers it beyond
// start and stop: the controller's request it sends with, the trace lines of
// the control messages, and the controller's view visibility. The controller
// side's video is a plain SessionChannel. Main thread. The composition root
// wraps the real video session controllers; tests substitute recording fakes.
#pragma once

#include <cstdint>
#include <string>

#include "model/PeerIdentity.h"
#include "model/SessionState.h"
#include "session/SessionChannel.h"

namespace kavro {

// needsRestart: whether a repeated control request of this generation should rebuild the video.
class ControlledVideoChannel : public SessionChannel {
  public:
    // What the controller asked for; every later start sends with it.
    virtual void setControllerRequest(const ControllerVideoRequest& request) = 0;
    // A one-line status of the pipeline for trace lines.
    virtual std::string diagnosticSummary(SessionGeneration generation) = 0;
    virtual void traceControlRequest(const ControllerVideoRequest& request, SessionGeneration generation,
                                     const std::string& transport, uint64_t serial) = 0;
    virtual void traceControlStop(SessionGeneration generation, const std::string& transport,
                                  uint64_t serial) = 0;
    virtual void traceVisibility(bool hidden, uint64_t viewSequence, SessionGeneration generation,
                                 uint64_t serial) = 0;
    virtual void applyControllerVisibility(bool hidden, uint64_t viewSequence,
                                           SessionGeneration generation) = 0;
};

}  // namespace kavro
