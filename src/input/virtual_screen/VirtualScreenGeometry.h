// The geometry of the virtual screen: where the pointer leaves the local
// displays for the peer's desktop, where it lands there, how the mouse's
// motion is scaled, when pushing back counts as a return, and where the local
// cursor reappears. Pure values and functions; any thread.
//
// Screen points are the local displays' global coordinates as the window
// system gives them: origin at the top left of the primary display, y
// downwards (so the "up" side is the displays' top edge). Remote points are
// remote desktop pixels, origin at the top left, from 0 to size - 1.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "model/Geometry.h"
#include "model/StateEnums.h"

namespace kavro {

struct VirtualScreenLocalScreen {
    Rect frame;
    Rect visibleFrame;
    double backingScale = 1;
    std::string name;

    bool operator==(const VirtualScreenLocalScreen&) const = default;
};

// Pushing back into the return edge counts at least this many remote pixels
// before the pointer comes home.
inline constexpr double minimumReturnPressurePixels = 48;

struct VirtualScreenRuntimeConfiguration {
    VirtualScreenState direction = VirtualScreenState::disabled;
    bool canEnterRemote = false;
    // Absent unless both sides are at least 2 pixels.
    std::optional<Size> remoteDesktopSize;
    // The primary display first.
    std::vector<VirtualScreenLocalScreen> screens;
    double entryEdgePixels = 3;                             // band for plain motion, screen points
    double dragEntryEdgePixels = 32;                        // band while a button is dragged
    double exitMarginPixels = minimumReturnPressurePixels;  // lower bound of the return pressure

    bool operator==(const VirtualScreenRuntimeConfiguration&) const = default;
};

// Fixed when the pointer enters: the display it left and where.
struct VirtualScreenEntryGeometry {
    VirtualScreenState direction = VirtualScreenState::disabled;
    Rect localScreenFrame;
    Point localPoint;
    Size remoteDesktopSize;

    bool operator==(const VirtualScreenEntryGeometry&) const = default;
};

// One pixel inside the remote edge that faces the local displays, at the same
// relative place along it; none for a disabled side, an empty frame or a
// remote side below 2 pixels.
std::optional<Point> remoteEntryPoint(const VirtualScreenEntryGeometry& geometry);

// Where the local cursor comes back: on the display it left, `inset` points
// (clamped to 8 ... a quarter of the display's short side) inside the edge
// that faces the peer, at the place along it that matches the remote pointer.
Point mapReturnPoint(const VirtualScreenEntryGeometry& geometry, Point remotePoint, double inset);

// The remote pointer has once been `distance` pixels away from the return edge.
bool isReturnArmed(VirtualScreenState direction, Point remotePoint, Size remoteSize, double distance);

// How far this motion pushes beyond the return edge; 0 when it does not.
double returnEdgePressureIncrement(VirtualScreenState direction, Point remotePoint, Point delta,
                                   Size remoteSize);

// Mouse deltas are multiplied by sqrt((W/Fw)(H/Fh)), clamped to 1.75 ... 6.
double motionScaleFactor(Size remoteSize, Rect localFrame);

// The motion heads back towards the local displays.
bool movesTowardsLocal(VirtualScreenState direction, Point delta);

// The first screen whose frame holds the point, else the first screen; none without screens.
const VirtualScreenLocalScreen* screenContaining(const std::vector<VirtualScreenLocalScreen>& screens,
                                                 Point point);

// The point lies within `band` of the frame's edge on that side.
bool isAtEntryEdge(VirtualScreenState direction, const Rect& frame, Point point, double band);

// Another screen touches that edge (within 3 points) where the pointer is: the
// edge is an inner one of the arrangement and leads to no peer.
bool hasNeighbourScreen(VirtualScreenState direction, const Rect& frame,
                        const std::vector<VirtualScreenLocalScreen>& screens, Point point);

// The side in the status messages: 左, 右, 上 or 下; empty when disabled.
std::string sideCharacter(VirtualScreenState side);

// "{{x, y}, {w, h}}", whole numbers.
std::string rectText(const Rect& rect);

}  // namespace kavro
