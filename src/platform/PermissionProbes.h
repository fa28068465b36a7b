// What this machine lets the process do, asked of the system each time and
// never cached: whether the screen can be captured and whether input can be
// posted and observed. The Linux implementation asks the X server named by
// DISPLAY (reachable at all; XTEST and XInputExtension present). Any thread.
#pragma once

#include <memory>

namespace kavro::platform {

class PermissionProbes {
  public:
    virtual ~PermissionProbes() = default;
    virtual bool canCaptureScreen() const = 0;
    virtual bool canControlInput() const = 0;
};

}  // namespace kavro::platform
