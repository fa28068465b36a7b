// Whether the screen of the session we capture is locked. The Linux
// implementation reads systemd-logind's LockedHint of the active session on
// seat0 (else of this process's own session); no logind, no session or no
// answer reads as unlocked. Any thread.
#pragma once

#include <memory>

namespace kavro::platform {

class ScreenLockState {
  public:
    virtual ~ScreenLockState() = default;
    virtual bool isScreenLocked() const = 0;
};

}  // namespace kavro::platform
