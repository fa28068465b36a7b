#include "input/LoginWindowInputBridge.h"

#include <cstdio>

namespace kavro {

namespace {

using platform::InputEventType;
using platform::LoginWindowEvent;

int16_t truncatedCoordinate(double value) {
    return static_cast<int16_t>(static_cast<int64_t>(value));
}

}  // namespace

LoginWindowInputBridge::LoginWindowInputBridge(std::shared_ptr<platform::LoginWindowEventSystem> system)
    : system_(std::move(system)) {}

bool LoginWindowInputBridge::openConnection() {
    std::lock_guard guard(lock_);
    if (open_) return true;
    const auto result = system_->open();
    if (result.status != platform::loginWindowStatusSuccess) {
        recordStatus(result.status, result.operation, result.context);
        return false;
    }
    open_ = true;
    recordStatus(platform::loginWindowStatusSuccess, "open", consoleIdentityText());
    return true;
}

void LoginWindowInputBridge::closeConnection() {
    std::lock_guard guard(lock_);
    if (open_) system_->close();
    open_ = false;
    recordStatus(platform::loginWindowStatusSuccess, "close", "-");
}

bool LoginWindowInputBridge::isConnectionOpen() {
    std::lock_guard guard(lock_);
    return open_;
}

int32_t LoginWindowInputBridge::lastStatus() {
    std::lock_guard guard(lock_);
    return lastStatus_;
}

std::string LoginWindowInputBridge::lastErrorText() {
    std::lock_guard guard(lock_);
    return lastErrorText_.value_or("-");
}

bool LoginWindowInputBridge::ensureConnection() {
    return open_ || openConnection();
}

bool LoginWindowInputBridge::postMouseMoveX(double x, double y, uint32_t buttonMask, uint32_t flags) {
    std::lock_guard guard(lock_);
    if (!ensureConnection()) return false;
    LoginWindowEvent event;
    event.x = truncatedCoordinate(x);
    event.y = truncatedCoordinate(y);
    if (buttonMask & 0x1) {
        event.type = InputEventType::leftMouseDragged;
        event.buttonNumber = 0;
    } else if (buttonMask & 0x2) {
        event.type = InputEventType::rightMouseDragged;
        event.buttonNumber = 1;
    } else if (buttonMask != 0) {
        event.type = InputEventType::otherMouseDragged;
        event.buttonNumber = 2;
    } else {
        event.type = InputEventType::mouseMoved;
    }
    event.pressure = buttonMask != 0 ? 255 : 0;
    event.flags = flags;
    event.options = platform::loginWindowSetCursorPosition;
    return postEventType(event, "mouse-move");
}

bool LoginWindowInputBridge::postMouseButton(int button, bool down, double x, double y, uint32_t flags) {
    std::lock_guard guard(lock_);
    if (!ensureConnection()) return false;
    LoginWindowEvent event;
    switch (button) {
        case 0:
            event.type = down ? InputEventType::leftMouseDown : InputEventType::leftMouseUp;
            break;
        case 1:
            event.type = down ? InputEventType::rightMouseDown : InputEventType::rightMouseUp;
            break;
        default:
            event.type = down ? InputEventType::otherMouseDown : InputEventType::otherMouseUp;
            break;
    }
    event.x = truncatedCoordinate(x);
    event.y = truncatedCoordinate(y);
    event.buttonNumber = static_cast<uint8_t>(button);
    event.pressure = down ? 255 : 0;
    event.down = down;
    event.flags = flags;
    event.options = platform::loginWindowSetCursorPosition;
    return postEventType(event, "mouse-button");
}

bool LoginWindowInputBridge::postScrollWheel(int32_t lines, uint32_t flags) {
    std::lock_guard guard(lock_);
    if (!ensureConnection()) return false;
    LoginWindowEvent event;
    event.type = InputEventType::scrollWheel;
    event.scrollLines = lines;
    event.flags = flags;
    return postEventType(event, "scroll-wheel");
}

bool LoginWindowInputBridge::postKeyboardKeyCode(uint16_t keyCode, bool down, uint32_t flags) {
    std::lock_guard guard(lock_);
    if (!ensureConnection()) return false;
    LoginWindowEvent event;
    event.keyCode = keyCode;
    event.down = down;
    event.flags = flags;
    if (isModifierKeyCode(keyCode)) {
        event.type = InputEventType::flagsChanged;
        event.options = platform::loginWindowSetGlobalEventFlags;
        return postEventType(event, "keyboard-flags");
    }
    event.type = down ? InputEventType::keyDown : InputEventType::keyUp;
    return postEventType(event, "keyboard-key");
}

bool LoginWindowInputBridge::postEventType(const LoginWindowEvent& event, const std::string& operation) {
    const auto result = system_->post(event);
    recordStatus(result.status, operation, result.context);
    // A connection that went away (the greeter's server ended) is opened again by the next post.
    if (result.status == platform::loginWindowStatusNotOpen) {
        system_->close();
        open_ = false;
    }
    return result.status == platform::loginWindowStatusSuccess;
}

bool LoginWindowInputBridge::isModifierKeyCode(uint16_t keyCode) {
    return keyCode >= 54 && keyCode <= 62;
}

std::string LoginWindowInputBridge::consoleIdentityText() {
    return system_->identityText();
}

platform::LoginWindowTarget LoginWindowInputBridge::target() {
    return system_->target();
}

std::string LoginWindowInputBridge::statusName(int32_t status) {
    switch (status) {
        case platform::loginWindowStatusSuccess:
            return "success";
        case platform::loginWindowStatusNotPrivileged:
            return "kIOReturnNotPrivileged";
        case platform::loginWindowStatusBadArgument:
            return "kIOReturnBadArgument";
        case platform::loginWindowStatusUnsupported:
            return "kIOReturnUnsupported";
        case platform::loginWindowStatusNotOpen:
            return "kIOReturnNotOpen";
        default:
            return "IOReturn";
    }
}

void LoginWindowInputBridge::recordStatus(int32_t status, const std::string& operation,
                                          const std::string& context) {
    lastStatus_ = status;
    char code[16];
    std::snprintf(code, sizeof code, "0x%08x", static_cast<uint32_t>(status));
    lastErrorText_ =
        operation + " " + statusName(status) + " status=" + code + " " + (context.empty() ? "-" : context);
}

}  // namespace kavro
