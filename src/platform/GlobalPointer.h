// The pointer and keyboard state of the whole desktop, beyond any one window:
// where the pointer is, which mouse buttons and modifiers are held, and a
// watch on left-button releases anywhere. Queries are cheap enough for a 30 ms
// poll and callable from any thread; monitor handlers run on a thread of the
// implementation's own and must hand their work on.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "model/Geometry.h"

namespace kavro::platform {

class GlobalMonitorToken {
  public:
    virtual ~GlobalMonitorToken() = default;  // removes the monitor
};

class GlobalPointer {
  public:
    static constexpr uint32_t leftButton = 1u << 0;
    static constexpr uint32_t rightButton = 1u << 1;
    static constexpr uint32_t middleButton = 1u << 2;

    virtual ~GlobalPointer() = default;
    // Global display coordinates: origin at the top left of the primary display.
    virtual Point location() = 0;
    virtual uint32_t pressedMouseButtons() = 0;
    // The modifier-flags word (model/KeyboardModifierFlags.h) of the keys held now.
    virtual uint64_t modifierFlags() = 0;
    // The handler runs for every release of the left button, wherever it happens,
    // until the token is destroyed (not after its destruction returns). It must
    // not add or remove monitors.
    virtual std::unique_ptr<GlobalMonitorToken> addLeftMouseUpMonitor(std::function<void()> handler) = 0;
};

}  // namespace kavro::platform
