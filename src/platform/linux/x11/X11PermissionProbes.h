// Permission probes against the X server named by DISPLAY: a display that
// accepts a connection can be captured; XTEST (posting) and XInputExtension
// (observing) together stand for input control. Each call opens and closes
// its own connection (X11Connection's, so root reaches only the real server).
#pragma once

#include "platform/PermissionProbes.h"

namespace kavro::platform {

class X11PermissionProbes final : public PermissionProbes {
  public:
    bool canCaptureScreen() const override;
    bool canControlInput() const override;
};

}  // namespace kavro::platform
