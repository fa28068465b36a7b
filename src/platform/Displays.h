// The machine's displays as the window system reports them: the queries below
// are made anew on each call and keep no state of their own. On them rest the
// display fingerprint, a display's geometry and the main display's id, which
// the session and the video side use. Any thread. The Linux implementation
// reads XRandR monitors.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "model/DisplayFingerprint.h"

namespace kavro::platform {

struct DisplayBounds {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
};

struct DisplayMode {
    int64_t width = 0;  // points
    int64_t height = 0;
    int64_t pixelWidth = 0;
    int64_t pixelHeight = 0;
};

class DisplayServices {
  public:
    virtual ~DisplayServices() = default;
    // The online displays' ids, or none when the query fails.
    virtual std::optional<std::vector<uint32_t>> onlineDisplayList() const = 0;
    // 0 when there is no display.
    virtual uint32_t mainDisplayID() const = 0;
    virtual DisplayBounds bounds(uint32_t displayID) const = 0;
    virtual std::optional<DisplayMode> currentMode(uint32_t displayID) const = 0;
    virtual int64_t pixelsWide(uint32_t displayID) const = 0;
    virtual int64_t pixelsHigh(uint32_t displayID) const = 0;
};

// A fresh fingerprint of the online displays; none listed when a query fails.
MacDisplayFingerprint currentDisplayFingerprint(const DisplayServices& displays);
// Points from the current mode, else from the fallbacks (when above 0) or the
// rounded bounds; pixels from the mode, else from the pixel counts; clamped so
// points are at least 1 and pixels at least the points.
DisplayGeometry displayGeometry(const DisplayServices& displays, uint32_t displayID,
                                int64_t fallbackLogicalWidth = 0, int64_t fallbackLogicalHeight = 0);

}  // namespace kavro::platform
