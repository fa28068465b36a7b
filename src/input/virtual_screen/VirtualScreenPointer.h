// The local cursor and mouse as the virtual screen moves, hides and holds
// them: the controls go to the event tap that is armed now (without one there
// is nothing to hide or hold: a stopped tap has released everything), and the
// pointer's place and buttons come from the desktop-wide pointer. Shared by
// the virtual screen controller (main thread) and its router (router queue);
// thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/GlobalPointer.h"
#include "platform/GlobalVirtualScreenEventTap.h"

namespace kavro {

class VirtualScreenPointer {
  public:
    explicit VirtualScreenPointer(std::shared_ptr<platform::GlobalPointer> globalPointer)
        : globalPointer_(std::move(globalPointer)) {}

    // The tap the controls go to; null when none is armed.
    void setEventTap(std::shared_ptr<platform::GlobalVirtualScreenEventTap> tap) {
        std::lock_guard guard(lock_);
        tap_ = std::move(tap);
    }

    void warpCursor(Point location) {
        if (auto tap = currentTap()) tap->warpCursor(location);
    }
    void associateMouseAndCursor(bool associated) {
        if (auto tap = currentTap()) tap->associateMouseAndCursor(associated);
    }
    void setCursorHidden(bool hidden) {
        if (auto tap = currentTap()) tap->setCursorHidden(hidden);
    }
    void setCursorShape(platform::GlobalCursorShape shape) {
        if (auto tap = currentTap()) tap->setCursorShape(shape);
    }
    bool postTaggedEscape(uint64_t tag) {
        auto tap = currentTap();
        return tap && tap->postTaggedEscape(tag);
    }
    // Global display coordinates; none without a desktop-wide pointer.
    std::optional<Point> location() {
        if (!globalPointer_) return std::nullopt;
        return globalPointer_->location();
    }
    // GlobalPointer's button bits.
    uint32_t pressedMouseButtons() { return globalPointer_ ? globalPointer_->pressedMouseButtons() : 0; }
    bool isLeftButtonDown() { return (pressedMouseButtons() & platform::GlobalPointer::leftButton) != 0; }

  private:
    std::shared_ptr<platform::GlobalVirtualScreenEventTap> currentTap() {
        std::lock_guard guard(lock_);
        return tap_;
    }

    std::shared_ptr<platform::GlobalPointer> globalPointer_;
    std::mutex lock_;
    std::shared_ptr<platform::GlobalVirtualScreenEventTap> tap_;
};

}  // namespace kavro
