#include "platform/linux/wayland/PortalEventPoster.h"

#include <algorithm>
#include <cstdlib>

#include "model/KeyCodes.h"
#include "model/KeyboardModifierFlags.h"
#include "platform/linux/x11/X11KeyCodes.h"

namespace kavro::platform {

namespace {

constexpr uint32_t evdevCapsLock = 58;
constexpr uint32_t evdevNumLock = 69;
// The kernel's buttons: left, right, middle.
constexpr int32_t evdevLeftButton = 0x110;
constexpr int32_t evdevRightButton = 0x111;
constexpr int32_t evdevMiddleButton = 0x112;

// Keypad keys whose meaning follows the desktop's Num Lock: the digits and the decimal point.
bool isKeypadDigit(uint16_t keyCode) {
    return keyCode == 65 || (keyCode >= 82 && keyCode <= 89) || keyCode == 91 || keyCode == 92;
}

int32_t evdevButton(int64_t mouseButton) {
    switch (mouseButton) {
        case 0:
            return evdevLeftButton;
        case 1:
            return evdevRightButton;
        default:
            return evdevMiddleButton;
    }
}

}  // namespace

PortalEventPoster::PortalEventPoster(std::shared_ptr<DesktopPortalSession> portal)
    : portal_(std::move(portal)) {}

bool PortalEventPoster::isTrusted() {
    const auto snapshot = portal_->snapshot();
    constexpr uint32_t both = DesktopPortalSession::keyboardDevice | DesktopPortalSession::pointerDevice;
    return snapshot.state == DesktopPortalSession::State::running && (snapshot.devices & both) == both;
}

MainDisplayFrame PortalEventPoster::mainDisplayFrame() {
    const auto snapshot = portal_->snapshot();
    if (!snapshot.stream) return {};
    MainDisplayFrame frame;
    frame.bounds = {static_cast<double>(snapshot.stream->x), static_cast<double>(snapshot.stream->y),
                    static_cast<double>(snapshot.stream->width),
                    static_cast<double>(snapshot.stream->height)};
    frame.pixelWidth = snapshot.stream->width;
    frame.pixelHeight = snapshot.stream->height;
    return frame;
}

bool PortalEventPoster::moveTo(Point location) {
    const auto snapshot = portal_->snapshot();
    if (!snapshot.stream) return false;
    // The portal places the pointer in the stream's own coordinates.
    const double x = std::clamp(location.x - static_cast<double>(snapshot.stream->x), 0.0,
                                static_cast<double>(std::max<int64_t>(snapshot.stream->width - 1, 0)));
    const double y = std::clamp(location.y - static_cast<double>(snapshot.stream->y), 0.0,
                                static_cast<double>(std::max<int64_t>(snapshot.stream->height - 1, 0)));
    return portal_->pointerMotionAbsolute(x, y);
}

void PortalEventPoster::adoptPeerLockStates(bool capsLockOn, bool numLockOn) {
    // What this poster pressed since is what it knows: a later record changes nothing by itself
    // (the Caps Lock synchronisation that follows it presses the key where it differs).
    if (!capsLockOn_) capsLockOn_ = capsLockOn;
    if (!numLockOn_) numLockOn_ = numLockOn;
}

bool PortalEventPoster::tapKey(uint32_t evdevKeyCode) {
    const auto code = static_cast<int32_t>(evdevKeyCode);
    return portal_->keyboardKeycode(code, true) && portal_->keyboardKeycode(code, false);
}

bool PortalEventPoster::post(const InputEvent& event) {
    switch (event.type) {
        case InputEventType::mouseMoved:
        case InputEventType::leftMouseDragged:
        case InputEventType::rightMouseDragged:
        case InputEventType::otherMouseDragged:
            return !event.location || moveTo(*event.location);
        case InputEventType::leftMouseDown:
        case InputEventType::rightMouseDown:
        case InputEventType::otherMouseDown:
        case InputEventType::leftMouseUp:
        case InputEventType::rightMouseUp:
        case InputEventType::otherMouseUp: {
            // A button event happens where it says, as the peer sees it; a release goes also where
            // its move was refused, since a button left held is worse than one let go a little off.
            const bool down = isMouseDown(event.type);
            if (event.location && !moveTo(*event.location) && down) return false;
            return portal_->pointerButton(evdevButton(event.mouseButton), down);
        }
        case InputEventType::scrollWheel:
            // The portal counts steps towards the user; a positive line count is away from the user.
            return event.scrollLines == 0 || portal_->pointerAxisDiscrete(-event.scrollLines);
        case InputEventType::keyDown:
        case InputEventType::keyUp: {
            // Keypad Clear has no key here: the peer's Num Lock lives in the injector, which
            // already chose between keypad digits and navigation keys.
            if (event.keyCode == key_codes::keypadClear) return true;
            const auto code = evdevKeyCodeFromKeyCode(event.keyCode);
            if (!code) return false;
            const bool down = event.type == InputEventType::keyDown;
            if (down && isKeypadDigit(event.keyCode) && numLockOn_ == false) {
                if (!tapKey(evdevNumLock)) return false;
                numLockOn_ = true;
            }
            return portal_->keyboardKeycode(static_cast<int32_t>(*code), down);
        }
        case InputEventType::flagsChanged:
            if (event.keyCode == key_codes::capsLock) {
                const bool wanted = (event.flags & modifierFlags::capsLock) != 0;
                if (!capsLockOn_ || wanted == *capsLockOn_) return true;
                if (!tapKey(evdevCapsLock)) return false;
                capsLockOn_ = wanted;
            }
            return true;
    }
    return false;
}

}  // namespace kavro::platform
