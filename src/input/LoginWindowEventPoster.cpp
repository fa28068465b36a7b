#include "input/LoginWindowEventPoster.h"

namespace kavro {

using platform::InputEventType;

LoginWindowEventPoster::LoginWindowEventPoster(std::shared_ptr<platform::LoginWindowEventSystem> system,
                                               std::shared_ptr<platform::InputEventPoster> desktop,
                                               std::shared_ptr<const platform::ProcessTable> processes)
    : bridge_(std::move(system)), desktop_(std::move(desktop)), processes_(std::move(processes)) {}

double LoginWindowEventPoster::doubleClickIntervalSeconds() {
    return desktop_ ? desktop_->doubleClickIntervalSeconds() : defaultDoubleClickIntervalSeconds;
}

platform::MainDisplayFrame LoginWindowEventPoster::mainDisplayFrame() {
    return desktop_ ? desktop_->mainDisplayFrame() : platform::MainDisplayFrame{};
}

bool LoginWindowEventPoster::post(const platform::InputEvent& event) {
    const auto flags = static_cast<uint32_t>(event.flags);
    const Point at = event.location.value_or(Point{});
    switch (event.type) {
        case InputEventType::mouseMoved:
            return bridge_.postMouseMoveX(at.x, at.y, 0, flags);
        case InputEventType::leftMouseDragged:
            return bridge_.postMouseMoveX(at.x, at.y, 0x1, flags);
        case InputEventType::rightMouseDragged:
            return bridge_.postMouseMoveX(at.x, at.y, 0x2, flags);
        case InputEventType::otherMouseDragged:
            return bridge_.postMouseMoveX(at.x, at.y, 0x4, flags);
        case InputEventType::leftMouseDown:
        case InputEventType::leftMouseUp:
            return bridge_.postMouseButton(0, isMouseDown(event.type), at.x, at.y, flags);
        case InputEventType::rightMouseDown:
        case InputEventType::rightMouseUp:
            return bridge_.postMouseButton(1, isMouseDown(event.type), at.x, at.y, flags);
        case InputEventType::otherMouseDown:
        case InputEventType::otherMouseUp:
            return bridge_.postMouseButton(static_cast<int>(event.mouseButton), isMouseDown(event.type), at.x,
                                           at.y, flags);
        case InputEventType::scrollWheel:
            return bridge_.postScrollWheel(event.scrollLines, flags);
        case InputEventType::keyDown:
        case InputEventType::flagsChanged:
            return bridge_.postKeyboardKeyCode(event.keyCode, true, flags);
        case InputEventType::keyUp:
            return bridge_.postKeyboardKeyCode(event.keyCode, false, flags);
    }
    return false;
}

std::optional<platform::LoginWindowTarget> LoginWindowEventPoster::liveTarget() {
    auto target = bridge_.target();
    if (target.pid > 1 && processes_ && processes_->isAlive(target.pid)) return target;
    return std::nullopt;
}

platform::LoginWindowTarget LoginWindowEventPoster::searchTarget() {
    bridge_.closeConnection();
    bridge_.openConnection();
    return bridge_.target();
}

}  // namespace kavro
