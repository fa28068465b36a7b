// The grants of a Wayland desktop, read from its portal session: the screen may
// be captured while a session runs with a monitor, or once a restore token from
// a session that started is stored; input control is the running session's
// keyboard and pointer. A request begins a portal session, whose dialog asks
// the person; input control is asked again in a new session when the running
// one lacks the devices, only at the person's own request (the running share
// ends). At start-up a session begins by itself when the person granted one
// before.
// Asking never shows anything; any thread.
#pragma once

#include <memory>

#include "platform/PermissionProbes.h"
#include "platform/linux/wayland/DesktopPortalSession.h"

namespace kavro::platform {

class PortalPermissionProbes final : public PermissionProbes {
  public:
    explicit PortalPermissionProbes(std::shared_ptr<DesktopPortalSession> portal)
        : portal_(std::move(portal)) {}

    bool canCaptureScreen() const override;
    bool canControlInput() const override;
    // One dialog grants both; it is asked again at every start unless the portal keeps the grant.
    GrantPrompt screenCapturePrompt() const override { return prompt(); }
    GrantPrompt inputControlPrompt() const override { return prompt(); }
    // While a portal session starts: its dialog, where the portal shows one, is up.
    bool isAskingPerson() const override;
    void resumeGrants() const override;
    void requestScreenCapture() const override;
    void requestInputControl(InputControlRequest request) const override;
    // Every change of the portal session: the person's answer, the desktop ending the share, the
    // portal going away.
    Subscription observeGrants(std::function<void()> changed) const override {
        return observePortalSession(portal_, std::move(changed));
    }

  private:
    GrantPrompt prompt() const;

    const std::shared_ptr<DesktopPortalSession> portal_;
};

}  // namespace kavro::platform
