#include "platform/linux/wayland/PortalPermissionProbes.h"

namespace kavro::platform {

namespace {

using State = DesktopPortalSession::State;
constexpr uint32_t inputDevices = DesktopPortalSession::keyboardDevice | DesktopPortalSession::pointerDevice;

}  // namespace

bool PortalPermissionProbes::canCaptureScreen() const {
    const auto snapshot = portal_->snapshot();
    return (snapshot.state == State::running && snapshot.stream) || snapshot.tokenStored;
}

bool PortalPermissionProbes::canControlInput() const {
    const auto snapshot = portal_->snapshot();
    return snapshot.state == State::running && (snapshot.devices & inputDevices) == inputDevices;
}

GrantPrompt PortalPermissionProbes::prompt() const {
    // Until the portal has been asked, the older behaviour is the safe thing to say.
    return portal_->snapshot().remoteInteractionPersists.value_or(false) ? GrantPrompt::remembered
                                                                         : GrantPrompt::everySession;
}

bool PortalPermissionProbes::isAskingPerson() const {
    return portal_->snapshot().state == State::starting;
}

void PortalPermissionProbes::resumeGrants() const {
    portal_->connect();
    if (portal_->snapshot().grantedBefore) portal_->start("start-up after an earlier grant");
}

void PortalPermissionProbes::requestScreenCapture() const {
    portal_->start("screen recording requested");
}

void PortalPermissionProbes::requestInputControl(InputControlRequest request) const {
    const auto snapshot = portal_->snapshot();
    if (snapshot.state == State::running && (snapshot.devices & inputDevices) != inputDevices) {
        // The devices are chosen in the dialog that starts a session, so a picture-only share must end
        // to ask anew. Nobody may be there to answer an automatic request: its share keeps running.
        if (request == InputControlRequest::automatic) return;
        portal_->close();
    }
    portal_->start("input control requested");
}

}  // namespace kavro::platform
