// The login window's own event system: a connection to it and low-level
// keyboard and pointer events posted into it as if they came from the
// machine's devices. The login-window helper (running as root) reaches the
// greeter through it. Every call reports a status (0 for success, else one of
// the codes below) with the failing step and a context text for the logs.
// One caller at a time; the bridge over it serialises its calls, and target()
// never waits for a post in progress. The Linux implementation posts with
// XTest into the greeter's X display using the greeter's X authority; tests
// record the events.
#pragma once

#include <cstdint>
#include <string>

#include "platform/InputEventType.h"

namespace kavro::platform {

inline constexpr int32_t loginWindowStatusSuccess = 0;
inline constexpr int32_t loginWindowStatusError = static_cast<int32_t>(0xE00002BC);
inline constexpr int32_t loginWindowStatusNotPrivileged = static_cast<int32_t>(0xE00002C1);
inline constexpr int32_t loginWindowStatusBadArgument = static_cast<int32_t>(0xE00002C2);
inline constexpr int32_t loginWindowStatusUnsupported = static_cast<int32_t>(0xE00002C7);
inline constexpr int32_t loginWindowStatusNotOpen = static_cast<int32_t>(0xE00002CD);
inline constexpr int32_t loginWindowStatusNotFound = static_cast<int32_t>(0xE00002F0);

// Options of a posted event.
inline constexpr uint32_t loginWindowSetGlobalEventFlags = 1;
inline constexpr uint32_t loginWindowSetCursorPosition = 2;

struct LoginWindowEvent {
    InputEventType type = InputEventType::mouseMoved;
    int16_t x = 0;  // global display coordinates
    int16_t y = 0;
    uint16_t keyCode = 0;      // key and flags events: a key code of the key table's vocabulary
    uint8_t buttonNumber = 0;  // 0 left, 1 right, 2 and above other buttons
    uint8_t pressure = 0;      // 255 while a button is down
    // A flags-changed event's direction: the modifier went down (Caps Lock
    // takes its state from the Caps Lock bit of flags instead).
    bool down = false;
    // Wheel notches, positive away from the user; the caller bounds the count.
    int32_t scrollLines = 0;
    uint32_t flags = 0;  // the modifier-flags word (model/KeyboardModifierFlags.h)
    uint32_t options = 0;

    bool operator==(const LoginWindowEvent&) const = default;
};

struct LoginWindowEventResult {
    int32_t status = loginWindowStatusSuccess;
    std::string operation;  // the failing step; empty on success
    std::string context;    // what the step saw, for the logs

    bool operator==(const LoginWindowEventResult&) const = default;
};

// What an open reached: the process that stands for the login window (the
// greeter's X server on Linux) and where it runs.
struct LoginWindowTarget {
    int32_t pid = 0;  // 0: nothing reached
    std::string display;
    std::string executable;  // its executable's path; "-" when unknown

    bool operator==(const LoginWindowTarget&) const = default;
};

class LoginWindowEventSystem {
  public:
    virtual ~LoginWindowEventSystem() = default;
    // Connects; the context of a success names what was reached.
    virtual LoginWindowEventResult open() = 0;
    virtual void close() = 0;
    // Fails with loginWindowStatusNotOpen when there is no usable connection.
    virtual LoginWindowEventResult post(const LoginWindowEvent& event) = 0;
    // Whom the events are posted to and as whom: "display=:0 authority=… euid=0 egid=0".
    virtual std::string identityText() = 0;
    // What the last successful open reached; pid 0 before one and after close.
    virtual LoginWindowTarget target() = 0;
};

}  // namespace kavro::platform
