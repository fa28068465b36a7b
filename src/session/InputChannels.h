// The two input channels as the pipeline coordinator and the session
// controller drive them: on the controller side the TCP input client towards
// the peer, with the USB HID emulator route behind it; on the controlled side
// the TCP input server and the injector. Main thread. The composition root
// wraps the real input sessions in SessionInputChannel and
// SessionControlledInputChannel; tests substitute recording fakes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "input/ControlledInputSessionController.h"
#include "input/InputSessionController.h"
#include "model/SessionState.h"

namespace kavro {

class ControllerInputChannel {
  public:
    virtual ~ControllerInputChannel() = default;
    // Ends the previous session itself, then connects to peerIPAddress:port.
    virtual void start(const std::string& peerIPAddress, const std::string& localIPAddress, uint16_t port,
                       SessionGeneration generation) = 0;
    virtual void stop(const std::string& reason, bool resetStatus) = 0;
    // The peer's desktop is locked (input goes through the emulator) or unlocked.
    virtual void setRemoteDesktopLocked(bool locked) = 0;
};

class SessionInputChannel final : public ControllerInputChannel {
  public:
    explicit SessionInputChannel(std::shared_ptr<InputSessionController> controller)
        : controller_(std::move(controller)) {}

    void start(const std::string& peerIPAddress, const std::string& localIPAddress, uint16_t port,
               SessionGeneration generation) override {
        controller_->start(localIPAddress, peerIPAddress, port, generation);
    }
    void stop(const std::string& reason, bool resetStatus) override {
        controller_->stop(reason, resetStatus);
    }
    void setRemoteDesktopLocked(bool locked) override { controller_->setRemoteDesktopLocked(locked); }

    const std::shared_ptr<InputSessionController>& controller() const { return controller_; }

  private:
    std::shared_ptr<InputSessionController> controller_;
};

class ControlledInputChannel {
  public:
    virtual ~ControlledInputChannel() = default;
    // Ends the previous session itself, then listens on localIPAddress:port for peerIPAddress.
    virtual void start(const std::string& peerIPAddress, const std::string& localIPAddress, uint16_t port,
                       SessionGeneration generation) = 0;
    virtual void stop(const std::string& reason, bool publishState) = 0;
    virtual std::optional<SessionGeneration> activeGeneration() const = 0;
    // The server was started and has not reported that it stopped.
    virtual bool serverStarted() const = 0;
};

class SessionControlledInputChannel final : public ControlledInputChannel {
  public:
    explicit SessionControlledInputChannel(std::shared_ptr<ControlledInputSessionController> controller)
        : controller_(std::move(controller)) {}

    void start(const std::string& peerIPAddress, const std::string& localIPAddress, uint16_t port,
               SessionGeneration generation) override {
        controller_->start(localIPAddress, peerIPAddress, port, generation);
    }
    void stop(const std::string& reason, bool publishState) override {
        controller_->stop(reason, publishState);
    }
    std::optional<SessionGeneration> activeGeneration() const override {
        return controller_->activeGeneration();
    }
    bool serverStarted() const override { return controller_->serverStarted(); }

    const std::shared_ptr<ControlledInputSessionController>& controller() const { return controller_; }

  private:
    std::shared_ptr<ControlledInputSessionController> controller_;
};

}  // namespace kavro
