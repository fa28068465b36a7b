// The clipboard channel as a SessionChannel: the controlled side serves on
// local:port for the peer, the controller side connects to peer:port. Main
// thread. Tests substitute a recording fake.
#pragma once

#include <memory>

#include "session/SessionChannel.h"

namespace kavro {

class ClipboardSessionController;

// needsRestart: true unless the channel of the generation is connecting or connected.
class ClipboardSessionChannel final : public SessionChannel {
  public:
    explicit ClipboardSessionChannel(std::shared_ptr<ClipboardSessionController> controller);

    void start(SessionRole role, const ChannelEndpoints& endpoints) override;
    void stop(const std::string& reason) override;
    bool needsRestart(SessionGeneration generation) override;

    const std::shared_ptr<ClipboardSessionController>& controller() const { return controller_; }

  private:
    std::shared_ptr<ClipboardSessionController> controller_;
};

}  // namespace kavro
