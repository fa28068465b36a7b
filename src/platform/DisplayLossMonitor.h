// Tells the desktop application that an X server it uses went away, so that it
// ends in order rather than being ended by the display library on whichever
// thread noticed, or, where that server is XWayland under a Wayland session
// (which the desktop may start again), goes on while the connections to it
// open again by themselves. The handler runs on the thread that noticed, once
// for every connection that notices; one set after the loss runs at once.
// Thread-safe.
#pragma once

#include <functional>
#include <string>

namespace kavro::platform {

struct DisplayLoss {
    std::string reason;
    // The session's own display server (an X11 session's X server), without which nothing of the
    // desktop application works; false for XWayland under a Wayland compositor.
    bool sessionServer = true;
};

class DisplayLossMonitor {
  public:
    using Handler = std::function<void(const DisplayLoss& loss)>;

    virtual ~DisplayLossMonitor() = default;
    // Replaces the handler; none: a loss is only noted.
    virtual void setLossHandler(Handler handler) = 0;
};

}  // namespace kavro::platform
