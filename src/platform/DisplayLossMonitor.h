// Tells the desktop application that the display server of its session went
// away (a logout, a display-manager restart), so that it ends in order rather
// than being ended by the display library on whichever thread noticed. The
// handler runs on the thread that noticed, once for every connection that
// notices; one set after the loss runs at once. Thread-safe.
#pragma once

#include <functional>
#include <string>

namespace kavro::platform {

class DisplayLossMonitor {
  public:
    using Handler = std::function<void(const std::string& reason)>;

    virtual ~DisplayLossMonitor() = default;
    // Replaces the handler; none: a loss is only noted.
    virtual void setLossHandler(Handler handler) = 0;
};

}  // namespace kavro::platform
