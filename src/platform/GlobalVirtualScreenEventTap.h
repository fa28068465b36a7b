// Every pointer, wheel and keyboard event of the user's desktop session, handed
// to one handler on a thread of the tap's own before the virtual screen lets
// it be, and the cursor control that goes with it: while the mouse is
// dissociated from the cursor, the cursor stays where it is, no other client
// sees an event, and the events carry the mouse's motion as deltas. The
// virtual screen controller creates one when it arms the mode and stops it
// when it disarms; a stopped or destroyed tap holds nothing (the cursor is
// shown and associated, nothing is captured) and never calls its handlers again.
//
// Points are global display coordinates (origin at the top left of the
// primary display, y downwards), which on this system are also the screen
// points of the local displays.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "model/Geometry.h"

namespace kavro::platform {

enum class GlobalInputEventType {
    mouseMoved,
    leftMouseDown,
    leftMouseUp,
    leftMouseDragged,
    rightMouseDown,
    rightMouseUp,
    rightMouseDragged,
    otherMouseDown,
    otherMouseUp,
    otherMouseDragged,
    scrollWheel,
    keyDown,
    keyUp,
    flagsChanged,  // a modifier key (Shift, Control, Alt, Super, Caps Lock) changed the flags
};

struct GlobalInputEvent {
    GlobalInputEventType type = GlobalInputEventType::mouseMoved;
    // Where the cursor is; it stays put while the mouse is dissociated.
    Point location;
    // The mouse's motion since the previous event, whole pixels.
    int64_t deltaX = 0;
    int64_t deltaY = 0;
    // 0 left, 1 right, 2 middle, 3 and above the other buttons.
    int64_t buttonNumber = 0;
    // Key events: the key table's code, none for a key outside it (then the native code tells which).
    std::optional<uint16_t> keyCode;
    uint32_t nativeKeyCode = 0;
    bool autorepeat = false;
    // The modifier-flags word (model/KeyboardModifierFlags.h) once the event has taken effect.
    uint64_t modifierFlags = 0;
    // Vertical wheel: whole notches, positive away from the user, and precise points (touchpads).
    int64_t scrollLines = 0;
    double scrollPoints = 0;
    // The tag of an event this tap posted itself (postTaggedEscape); 0 for every other event.
    uint64_t userData = 0;
};

enum class GlobalCursorShape { arrow, dragCopy };

// What the tap reports about itself, on its own thread.
struct GlobalEventTapNotice {
    enum class Kind {
        started,       // installed on its thread
        stopped,       // removed, on its thread
        holdLost,      // the session's input escaped the hold; taking it back
        holdRestored,  // held again after a loss or a busy start
        holdReleased,  // could not be held again: everything is released, the cursor shown
    };
    Kind kind = Kind::started;
    std::string reason;
};

class GlobalVirtualScreenEventTap {
  public:
    // Runs on the tap's thread for every event and blocks it until it answers:
    // true swallows the event (no other client sees it), false lets it be.
    using Handler = std::function<bool(const GlobalInputEvent& event)>;
    // On the tap's thread; holdReleased means input goes to the local desktop again.
    using NoticeHandler = std::function<void(const GlobalEventTapNotice& notice)>;

    virtual ~GlobalVirtualScreenEventTap() = default;

    // Installs the tap on its thread and waits up to 2 s for the outcome; true while it runs.
    // A second start returns true at once.
    virtual bool start() = 0;
    // Removes the tap, ends its thread and releases whatever it holds. Safe at any time, more than once.
    virtual void stop() = 0;

    // Cursor control, from any thread. Calls take effect in the order made, after the
    // handler call in progress (if any) has answered.
    virtual void warpCursor(Point location) = 0;
    virtual void associateMouseAndCursor(bool associated) = 0;
    virtual void setCursorHidden(bool hidden) = 0;
    virtual void setCursorShape(GlobalCursorShape shape) = 0;
    // An Escape press and release for whatever has the keyboard now; the tap's own handler
    // sees both with `userData` = tag. False when they cannot be made.
    virtual bool postTaggedEscape(uint64_t tag) = 0;
};

using GlobalVirtualScreenEventTapFactory = std::function<std::shared_ptr<GlobalVirtualScreenEventTap>(
    GlobalVirtualScreenEventTap::Handler handler, GlobalVirtualScreenEventTap::NoticeHandler notices)>;

}  // namespace kavro::platform
