// Where the pointer is in an X window, in the server's own pixels, asked on a
// connection of its own. Qt hands a scaled window's pointer positions rounded
// to whole points, which loses the device pixel at fractional (and doubled)
// scales; this answer keeps it. Thread-safe; each answer is a round trip.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "model/Geometry.h"

namespace kavro::platform {

class X11ConnectionHolder;

class X11WindowPointer {
  public:
    X11WindowPointer();
    ~X11WindowPointer();

    // The pointer relative to the window's top-left corner; none without a display or on
    // another screen.
    std::optional<Point> positionIn(uint64_t window);

  private:
    std::mutex mutex_;
    std::unique_ptr<X11ConnectionHolder> connection_;
};

}  // namespace kavro::platform
