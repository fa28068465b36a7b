// Observes key presses typed anywhere on this desktop, whichever window has
// the focus, without taking them from it. Keys are named by their position
// (Linux input event codes: 47 is the V key of a US layout, whatever the
// layout prints on it) with the modifiers held at that moment. The handler
// runs on the executor the implementation was given, one press at a time.
#pragma once

#include <cstdint>
#include <functional>

namespace kavro::platform {

struct KeyDownEvent {
    static constexpr uint32_t control = 1;
    static constexpr uint32_t shift = 2;
    static constexpr uint32_t alt = 4;
    static constexpr uint32_t super = 8;

    uint32_t keyCode = 0;
    uint32_t modifierFlags = 0;

    bool operator==(const KeyDownEvent&) const = default;
};

class KeyDownMonitor {
  public:
    using Handler = std::function<void(const KeyDownEvent&)>;

    virtual ~KeyDownMonitor() = default;
    // Replaces a running observation; nothing is reported after stop().
    virtual void start(Handler handler) = 0;
    virtual void stop() = 0;
};

}  // namespace kavro::platform
