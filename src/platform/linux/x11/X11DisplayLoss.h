// The loss of the process's X server, noted once for the whole process: every
// X connection of ours (and Qt's) reports here when its server goes away, and
// the monitor hands each report to the handler the application set. Xlib keeps
// its error handlers per process, so this record is per process too.
// Thread-safe.
#pragma once

#include <string>

#include "platform/DisplayLossMonitor.h"

namespace kavro::platform {

// Notes the loss and calls the handler (on this thread).
void reportX11DisplayLost(const std::string& reason);
bool x11DisplayLost();

class X11DisplayLossMonitor final : public DisplayLossMonitor {
  public:
    void setLossHandler(Handler handler) override;
};

}  // namespace kavro::platform
