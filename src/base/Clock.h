// Time sources. Every interval is measured on uptime() (monotonic seconds);
// now() only stamps records. Tests substitute a manual clock.
#pragma once

#include <chrono>

namespace kavro {

using WallTime = std::chrono::system_clock::time_point;

class Clock {
  public:
    virtual ~Clock() = default;
    // Monotonic seconds since an arbitrary origin (CLOCK_MONOTONIC for the system clock).
    virtual double uptime() const = 0;
    virtual WallTime now() const = 0;
};

// The process's real clock.
const Clock& systemClock();

}  // namespace kavro
