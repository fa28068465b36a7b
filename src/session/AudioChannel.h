// The audio channel as a SessionChannel: the controller side receives and
// plays the peer's sound on local:port, the controlled side captures this
// machine's and sends it to peer:port. Main thread. Tests substitute a
// recording fake.
#pragma once

#include <memory>

#include "session/SessionChannel.h"

namespace kavro {

class AudioSessionController;

class AudioSessionChannel final : public SessionChannel {
  public:
    explicit AudioSessionChannel(std::shared_ptr<AudioSessionController> controller);

    void start(SessionRole role, const ChannelEndpoints& endpoints) override;
    void stop(const std::string& reason) override;
    bool needsRestart(SessionGeneration generation) override;

    const std::shared_ptr<AudioSessionController>& controller() const { return controller_; }

  private:
    std::shared_ptr<AudioSessionController> controller_;
};

}  // namespace kavro
