// The displays of the X screen as XRandR monitors: a monitor's id is its first
// output (or, for a monitor without outputs, its name atom), its bounds are its
// place on the root window, and points equal pixels. The primary monitor is the
// main display, else the first listed one. One connection, guarded by a mutex.
#pragma once

#include <mutex>
#include <vector>

#include "platform/Displays.h"
#include "platform/linux/x11/X11Connection.h"

namespace kavro::platform {

class XRandRDisplayServices final : public DisplayServices {
  public:
    std::optional<std::vector<uint32_t>> onlineDisplayList() const override;
    uint32_t mainDisplayID() const override;
    DisplayBounds bounds(uint32_t displayID) const override;
    std::optional<DisplayMode> currentMode(uint32_t displayID) const override;
    int64_t pixelsWide(uint32_t displayID) const override;
    int64_t pixelsHigh(uint32_t displayID) const override;

    struct Monitor {
        uint32_t id = 0;
        int x = 0;
        int y = 0;
        int width = 0;
        int height = 0;
        bool primary = false;
    };
    // Every active monitor in the server's order, or none when the server cannot be asked.
    std::optional<std::vector<Monitor>> monitors() const;

  private:
    std::optional<Monitor> monitor(uint32_t displayID) const;

    mutable std::mutex mutex_;
    mutable X11ConnectionHolder connection_;
};

}  // namespace kavro::platform
