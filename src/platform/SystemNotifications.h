// The machine's own lifecycle as notifications: the user session going
// inactive or active again (screen lock and unlock), sleep and wake, the
// displays sleeping and waking, a change of the display layout, and the
// machine about to power off or restart. Observers
// are called on a watcher thread and must hand their work to their own thread.
// The Linux implementation watches systemd-logind on the system bus (lock,
// unlock, LockedHint, Active, PrepareForSleep, PrepareForShutdown), XRandR change
// events on the X display, and the X server's DPMS level or screen-saver
// events for display sleep and wake.
#pragma once

#include <functional>
#include <memory>

#include "base/Observable.h"

namespace kavro::platform {

enum class SystemNotification {
    sessionDidResignActive,
    sessionDidBecomeActive,
    willSleep,
    didWake,
    screensDidSleep,
    screensDidWake,
    screenParametersChanged,
    // The user's session is no longer the one at the console (another user, or the login screen).
    sessionDidLeaveConsole,
    willPowerOff,
};

class SystemNotificationCenter {
  public:
    virtual ~SystemNotificationCenter() = default;
    // The observer runs on a watcher thread for each notification of the kind,
    // until the subscription ends.
    [[nodiscard]] virtual Subscription addObserver(SystemNotification notification,
                                                   std::function<void()> observer) = 0;
};

}  // namespace kavro::platform
