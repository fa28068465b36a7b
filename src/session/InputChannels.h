// The controller side's input channel as the pipeline coordinator and the
// session controller drive it: the TCP input client towards the peer, with the
// USB HID emulator route behind it. Main thread. The composition root wraps
// the real controller input session in SessionInputChannel; tests substitute
// a recording fake.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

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

}  // namespace kavro
