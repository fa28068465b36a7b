// What this machine lets the process do, asked of the system each time and
// never cached: whether the screen can be captured and whether input can be
// posted and observed, and how the desktop asks the person for either. On X11
// the X server named by DISPLAY is asked (reachable at all; XTEST and
// XInputExtension present) and nobody is asked; a Wayland desktop grants both
// through its portal's dialog. Any thread.
#pragma once

#include <functional>
#include <memory>

#include "base/Observable.h"

namespace kavro::platform {

// How the desktop grants a permission.
enum class GrantPrompt {
    none,          // the desktop allows it or not; there is nobody to ask
    remembered,    // the desktop's dialog asks once and the grant is kept for later starts
    everySession,  // the desktop's dialog asks again at every start of Kavro
};

// Who asks for input control. Where a running share lacks it, only a new dialog can grant it, and
// that ends the share first: only the person, who is there to answer, may have it ended.
enum class InputControlRequest {
    automatic,  // the permission recovery: a running share is kept as it is
    byUser,     // the person's own request (the permission card's button)
};

class PermissionProbes {
  public:
    virtual ~PermissionProbes() = default;
    virtual bool canCaptureScreen() const = 0;
    virtual bool canControlInput() const = 0;
    virtual GrantPrompt screenCapturePrompt() const { return GrantPrompt::none; }
    virtual GrantPrompt inputControlPrompt() const { return GrantPrompt::none; }
    // Where the desktop grants per session, takes up an earlier grant at start-up (the desktop
    // may ask again); the desktop application calls it once. Returns at once.
    virtual void resumeGrants() const {}
    // The desktop's own dialog, asked for by this process, waits for the person's answer (the window
    // keeps from coming up over it).
    virtual bool isAskingPerson() const { return false; }
    // Opens the desktop's own dialog where it has one. Returns at once: the answer shows in the probes later.
    virtual void requestScreenCapture() const {}
    virtual void requestInputControl(InputControlRequest /*request*/) const {}
    // `changed` is called (on any thread, without a lock held) when a grant may have changed by
    // itself: the person answered the desktop's dialog, the desktop ended the share. None where
    // grants change only with the session (X11).
    [[nodiscard]] virtual Subscription observeGrants(std::function<void()> changed) const {
        (void)changed;
        return {};
    }
};

}  // namespace kavro::platform
