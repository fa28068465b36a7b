// The CLIPBOARD selection of an X server that may go away and come back
// (XWayland, which a Wayland desktop starts on demand and may end or restart):
// a selection whose server went away is replaced by a new one, opened on a
// thread of its own at most once per interval (an opening may wait while the
// server starts), and meanwhile there is none. The change count goes on from
// where it was: the loss counts as no change, so the content is not taken for
// emptied, and a reopening counts as one only where another client owns the
// selection by then (a copy made while the new selection was not yet
// watching). Callers on any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/linux/x11/X11ClipboardSelection.h"

namespace kavro::platform {

class ReopeningX11ClipboardSelection {
  public:
    // Opens the selection now; a failure is tried again as above.
    explicit ReopeningX11ClipboardSelection(std::chrono::milliseconds interval = std::chrono::seconds(1));

    // The selection while its server answers, else null (with a reopening on its way).
    std::shared_ptr<X11ClipboardSelection> live();
    // Grows with every change of owner of every selection opened so far.
    int64_t changeCount();
    // Why there is no selection now; empty while there is one.
    std::string unavailableReason();

  private:
    struct Shared;
    std::shared_ptr<X11ClipboardSelection> live(int64_t* base);

    const std::chrono::milliseconds interval_;
    std::shared_ptr<Shared> shared_;
};

}  // namespace kavro::platform
