// The two input channels as SessionChannels: on the controller side the TCP
// input client towards the peer, with the USB HID emulator route behind it;
// on the controlled side the TCP input server and the injector. The input
// controllers take (local, peer); the adapters here are where that meets the
// channel endpoints. Main thread. Tests substitute recording fakes.
#pragma once

#include <memory>

#include "input/ControlledInputSessionController.h"
#include "input/InputSessionController.h"
#include "session/SessionChannel.h"

namespace kavro {

class ControllerInputChannel : public SessionChannel {
  public:
    // The peer's desktop is locked (input goes through the emulator) or unlocked.
    virtual void setRemoteDesktopLocked(bool locked) = 0;
};

// Connects to peer:port; nothing restarts it on request.
class SessionInputChannel final : public ControllerInputChannel {
  public:
    explicit SessionInputChannel(std::shared_ptr<InputSessionController> controller);

    void start(SessionRole role, const ChannelEndpoints& endpoints) override;
    void stop(const std::string& reason) override;
    bool needsRestart(SessionGeneration generation) override;
    void setRemoteDesktopLocked(bool locked) override;

    const std::shared_ptr<InputSessionController>& controller() const { return controller_; }

  private:
    std::shared_ptr<InputSessionController> controller_;
};

// Listens on local:port for the peer; needs a restart unless its server runs for the generation.
class SessionControlledInputChannel final : public SessionChannel {
  public:
    explicit SessionControlledInputChannel(std::shared_ptr<ControlledInputSessionController> controller);

    void start(SessionRole role, const ChannelEndpoints& endpoints) override;
    void stop(const std::string& reason) override;
    bool needsRestart(SessionGeneration generation) override;

    const std::shared_ptr<ControlledInputSessionController>& controller() const { return controller_; }

  private:
    std::shared_ptr<ControlledInputSessionController> controller_;
};

}  // namespace kavro
