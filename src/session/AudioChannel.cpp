#include "session/AudioChannel.h"

#include "audio/AudioSessionController.h"

namespace kavro {

AudioSessionChannel::AudioSessionChannel(std::shared_ptr<AudioSessionController> controller)
    : controller_(std::move(controller)) {}

void AudioSessionChannel::startController(const std::string& peerIPAddress, const std::string& localIPAddress,
                                          uint16_t port, SessionGeneration generation) {
    controller_->startController(peerIPAddress, localIPAddress, port, generation);
}

void AudioSessionChannel::startControlled(const std::string& peerIPAddress, const std::string& localIPAddress,
                                          uint16_t port, SessionGeneration generation) {
    controller_->startControlled(peerIPAddress, localIPAddress, port, generation);
}

void AudioSessionChannel::stop(bool reset) {
    controller_->stop(reset);
}

bool AudioSessionChannel::needsRestart(SessionGeneration generation) {
    return controller_->needsRestart(generation);
}

}  // namespace kavro
