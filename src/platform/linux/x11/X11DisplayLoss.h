// Where every X connection of ours (and Qt's) reports that its server went
// away: the monitor hands each report to the handler the application set,
// saying whether that server is the session's own or XWayland. Xlib keeps its
// error handlers per process, so the handler is per process too; whether a
// connection is broken is its own (X11Connection::isBroken). Thread-safe.
#pragma once

#include <string>

#include "platform/DisplayLossMonitor.h"

namespace kavro::platform {

// Calls the handler (on this thread); the first reason is kept for a handler set later.
void reportX11DisplayLost(const std::string& reason);

class X11DisplayLossMonitor final : public DisplayLossMonitor {
  public:
    // sessionServer: the X server of DISPLAY is the session's display server (an X11 session), not
    // XWayland under a Wayland one.
    explicit X11DisplayLossMonitor(bool sessionServer) : sessionServer_(sessionServer) {}
    void setLossHandler(Handler handler) override;

  private:
    const bool sessionServer_;
};

}  // namespace kavro::platform
