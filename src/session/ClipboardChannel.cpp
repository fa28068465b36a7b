#include "session/ClipboardChannel.h"

#include "transfer/clipboard/ClipboardSessionController.h"

namespace kavro {

ClipboardSessionChannel::ClipboardSessionChannel(std::shared_ptr<ClipboardSessionController> controller)
    : controller_(std::move(controller)) {}

void ClipboardSessionChannel::start(SessionRole role, const ChannelEndpoints& endpoints) {
    controller_->start(role, role == SessionRole::controlled, endpoints.peer, endpoints.local, endpoints.port,
                       endpoints.generation);
}

void ClipboardSessionChannel::stop(const std::string&) {
    controller_->stop(true);
}

bool ClipboardSessionChannel::needsRestart(SessionGeneration generation) {
    return controller_->needsRestart(generation);
}

}  // namespace kavro
