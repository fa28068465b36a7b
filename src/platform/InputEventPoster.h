// Posting keyboard and pointer events into this machine's desktop as if they
// came from its own devices, and the few facts the input injector needs
// beside it: whether posting is allowed, the Caps Lock state, the desktop's
// double-click interval and where the main display lies. One owner calls it,
// from one thread at a time (the injector's queue). The Linux implementation
// posts with XTest on the X display; tests record the events.
#pragma once

#include <cstdint>
#include <optional>

#include "model/Geometry.h"
#include "platform/Displays.h"
#include "platform/InputEventType.h"

namespace kavro::platform {

struct InputEvent {
    InputEventType type = InputEventType::mouseMoved;
    // Global display coordinates (top left of the main display); none for
    // events posted where the pointer is (keys, flags, the wheel).
    std::optional<Point> location;
    int64_t mouseButton = 0;  // 0 left, 1 right, 2 middle
    int64_t clickState = 0;   // the click count of a button event
    uint16_t keyCode = 0;     // a key code of the key table's vocabulary
    // The modifier-flags word (model/KeyboardModifierFlags.h); a flags-changed
    // event of the Caps Lock key sets the Caps Lock state to its bit.
    uint64_t flags = 0;
    int32_t scrollLines = 0;  // positive: away from the user (up)
    // The source's user-data word: a tag by which this system recognises its own events.
    uint64_t userData = 0;

    bool operator==(const InputEvent&) const = default;
};

// The main display in global display coordinates, with its pixel size
// (never below its size in points).
struct MainDisplayFrame {
    DisplayBounds bounds;
    int64_t pixelWidth = 0;
    int64_t pixelHeight = 0;
};

class InputEventPoster {
  public:
    virtual ~InputEventPoster() = default;
    // Events may be posted (the desktop is reachable and lets this process post).
    virtual bool isTrusted() = 0;
    virtual bool isCapsLockOn() = 0;
    // The lock keys' states that the peer's key-state record names. A poster that reads the
    // desktop's own (X11) has no use for them; one that cannot (a Wayland desktop's portal) takes
    // them for the desktop's where it knows none yet, and never presses a lock key before.
    virtual void adoptPeerLockStates(bool capsLockOn, bool numLockOn) {
        (void)capsLockOn;
        (void)numLockOn;
    }
    virtual double doubleClickIntervalSeconds() = 0;
    // Cheap enough for every record: the implementation looks again once the layout has changed.
    virtual MainDisplayFrame mainDisplayFrame() = 0;
    // False when the event could not be made (a key without a counterpart here,
    // no desktop); nothing was posted then.
    virtual bool post(const InputEvent& event) = 0;
};

}  // namespace kavro::platform
