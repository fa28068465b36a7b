#include "session/AudioChannel.h"

#include "audio/AudioSessionController.h"

namespace kavro {

AudioSessionChannel::AudioSessionChannel(std::shared_ptr<AudioSessionController> controller)
    : controller_(std::move(controller)) {}

void AudioSessionChannel::start(SessionRole role, const ChannelEndpoints& endpoints) {
    if (role == SessionRole::controller) {
        controller_->startController(endpoints.peer, endpoints.local, endpoints.port, endpoints.generation);
    } else {
        controller_->startControlled(endpoints.peer, endpoints.local, endpoints.port, endpoints.generation);
    }
}

void AudioSessionChannel::stop(const std::string&) {
    controller_->stop(true);
}

bool AudioSessionChannel::needsRestart(SessionGeneration generation) {
    return controller_->needsRestart(generation);
}

}  // namespace kavro
