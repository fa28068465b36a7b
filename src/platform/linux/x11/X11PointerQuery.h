// Where the pointer is and what it holds, as the X server answers
// XQueryPointer on a connection of its own (opened again after the server
// went away): the desktop-wide pointer asks it about the root window, the
// capture view about its window, whose device pixel Qt's rounded positions
// may hide. Thread-safe; each answer is a round trip.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "model/Geometry.h"

namespace kavro::platform {

class X11ConnectionHolder;

struct X11PointerState {
    Point rootPosition;
    // Relative to the queried window's top-left corner, in the server's own pixels.
    Point windowPosition;
    // X's key and button mask (Button1Mask, ShiftMask, …).
    uint32_t mask = 0;
};

// Xlib stays out of this header: its macros break Qt's.
class X11PointerQuery {
  public:
    X11PointerQuery();
    ~X11PointerQuery();

    // The pointer as `window` (0: the root window) sees it; none without a display, when the window
    // is gone or the pointer is on another screen.
    std::optional<X11PointerState> query(uint64_t window = 0);

  private:
    std::mutex mutex_;
    std::unique_ptr<X11ConnectionHolder> connection_;
};

}  // namespace kavro::platform
