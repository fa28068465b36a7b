#include "session/InputChannels.h"

namespace kavro {

SessionInputChannel::SessionInputChannel(std::shared_ptr<InputSessionController> controller)
    : controller_(std::move(controller)) {}

void SessionInputChannel::start(SessionRole, const ChannelEndpoints& endpoints) {
    controller_->start(endpoints.local, endpoints.peer, endpoints.port, endpoints.generation);
}

void SessionInputChannel::stop(const std::string& reason) {
    controller_->stop(reason, true);
}

bool SessionInputChannel::needsRestart(SessionGeneration) {
    return false;
}

void SessionInputChannel::setRemoteDesktopLocked(bool locked) {
    controller_->setRemoteDesktopLocked(locked);
}

SessionControlledInputChannel::SessionControlledInputChannel(
    std::shared_ptr<ControlledInputSessionController> controller)
    : controller_(std::move(controller)) {}

void SessionControlledInputChannel::start(SessionRole, const ChannelEndpoints& endpoints) {
    controller_->start(endpoints.local, endpoints.peer, endpoints.port, endpoints.generation);
}

void SessionControlledInputChannel::stop(const std::string& reason) {
    controller_->stop(reason, true);
}

bool SessionControlledInputChannel::needsRestart(SessionGeneration generation) {
    return controller_->activeGeneration() != generation || !controller_->serverStarted();
}

}  // namespace kavro
