// The audio channel of a session as the pipeline coordinator drives it: the
// controller side receives and plays the peer's sound, the controlled side
// captures and sends this machine's. Main thread. The composition root wraps
// the audio session controller in it; tests substitute a recording fake.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "model/SessionState.h"

namespace kavro {

class AudioSessionController;

class AudioChannel {
  public:
    virtual ~AudioChannel() = default;
    // Receives on localIPAddress:port from the peer.
    virtual void startController(const std::string& peerIPAddress, const std::string& localIPAddress,
                                 uint16_t port, SessionGeneration generation) = 0;
    // Sends to peerIPAddress:port.
    virtual void startControlled(const std::string& peerIPAddress, const std::string& localIPAddress,
                                 uint16_t port, SessionGeneration generation) = 0;
    virtual void stop(bool reset) = 0;
    virtual bool needsRestart(SessionGeneration generation) = 0;
};

class AudioSessionChannel final : public AudioChannel {
  public:
    explicit AudioSessionChannel(std::shared_ptr<AudioSessionController> controller);

    void startController(const std::string& peerIPAddress, const std::string& localIPAddress, uint16_t port,
                         SessionGeneration generation) override;
    void startControlled(const std::string& peerIPAddress, const std::string& localIPAddress, uint16_t port,
                         SessionGeneration generation) override;
    void stop(bool reset) override;
    bool needsRestart(SessionGeneration generation) override;

    const std::shared_ptr<AudioSessionController>& controller() const { return controller_; }

  private:
    std::shared_ptr<AudioSessionController> controller_;
};

}  // namespace kavro
