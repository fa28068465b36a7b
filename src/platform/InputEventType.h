// The kinds of keyboard and pointer events posted into this machine's
// desktop or its login window, numbered as the peer-facing logs print them.
#pragma once

#include <cstdint>

namespace kavro::platform {

enum class InputEventType : uint32_t {
    leftMouseDown = 1,
    leftMouseUp = 2,
    rightMouseDown = 3,
    rightMouseUp = 4,
    mouseMoved = 5,
    leftMouseDragged = 6,
    rightMouseDragged = 7,
    keyDown = 10,
    keyUp = 11,
    flagsChanged = 12,
    scrollWheel = 22,
    otherMouseDown = 25,
    otherMouseUp = 26,
    otherMouseDragged = 27,
};

// A button press of any of the three button kinds (a release otherwise, for button events).
constexpr bool isMouseDown(InputEventType type) {
    return type == InputEventType::leftMouseDown || type == InputEventType::rightMouseDown ||
           type == InputEventType::otherMouseDown;
}

}  // namespace kavro::platform
