// The two video channels of a session as the pipeline coordinator and the
// session controller drive them: the controller side receives and shows the
// peer's picture, the controlled side captures, encodes and sends. Main
// thread. The composition root wraps the real video session controllers in
// these; tests substitute recording fakes.
#pragma once

#include <cstdint>
#include <string>

#include "model/PeerIdentity.h"
#include "model/SessionState.h"

namespace kavro {

class ControllerVideoChannel {
  public:
    virtual ~ControllerVideoChannel() = default;
    // Listens on localIPAddress:port for the peer's video of this generation.
    virtual void start(const std::string& peerIPAddress, const std::string& localIPAddress, uint16_t port,
                       SessionGeneration generation) = 0;
    virtual void stop(bool clearSurface, bool resetStatus) = 0;
};

class ControlledVideoChannel {
  public:
    virtual ~ControlledVideoChannel() = default;
    // Ends the previous pipeline itself, then sends to peerIPAddress:port.
    virtual void start(const std::string& peerIPAddress, const std::string& localIPAddress, uint16_t port,
                       const ControllerVideoRequest& request, SessionGeneration generation) = 0;
    virtual void stop(bool resetStatus) = 0;
    // Whether a repeated control request of this generation should rebuild the video.
    virtual bool acceptsRestartRequest(SessionGeneration generation) = 0;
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
