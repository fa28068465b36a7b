#include "platform/linux/x11/X11EventPoster.h"

#include <X11/XKBlib.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>
#include <X11/keysym.h>

#include <algorithm>
#include <cmath>

#include "base/Clock.h"
#include "model/KeyCodes.h"
#include "model/KeyboardModifierFlags.h"
#include "platform/linux/x11/X11KeyCodes.h"
#include "platform/linux/x11/XSettings.h"

namespace kavro::platform {

namespace {

// Keypad keys whose X meaning follows the X server's Num Lock: the digits and the decimal point.
bool isKeypadDigit(uint16_t keyCode) {
    return keyCode == 65 || (keyCode >= 82 && keyCode <= 89) || keyCode == 91 || keyCode == 92;
}

unsigned int buttonNumber(int64_t mouseButton) {
    switch (mouseButton) {
        case 0:
            return 1;
        case 1:
            return 3;
        default:
            return 2;
    }
}

}  // namespace

X11EventPoster::X11EventPoster(std::shared_ptr<const DisplayServices> displays,
                               std::shared_ptr<PostedPointerRecord> posted)
    : displays_(std::move(displays)), posted_(std::move(posted)) {}

X11EventPoster::~X11EventPoster() = default;

X11Connection* X11EventPoster::connection() {
    if (connection_ && !connection_->isBroken()) return connection_.get();
    const double now = systemClock().uptime();
    if (lastOpenUptime_ && now - *lastOpenUptime_ < reopenIntervalSeconds) return nullptr;
    lastOpenUptime_ = now;
    connection_.reset();
    frame_.reset();
    std::string error;
    auto opened = X11Connection::open(error);
    if (!opened) return nullptr;
    Display* display = opened->display();
    int eventBase = 0, errorBase = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(display, &eventBase, &errorBase, &major, &minor)) return nullptr;
    if (XRRQueryExtension(display, &randrEventBase_, &errorBase)) {
        XRRSelectInput(display, opened->root(),
                       RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
    }
    numLockMask_ = XkbKeysymToModifiers(display, XK_Num_Lock);
    // A client that posts input must not be held up by a server grab of another client.
    XTestGrabControl(display, True);
    connection_ = std::move(opened);
    return connection_.get();
}

bool X11EventPoster::isTrusted() {
    return connection() != nullptr;
}

unsigned int X11EventPoster::lockedModifiers() {
    X11Connection* live = connection();
    if (!live) return 0;
    XkbStateRec state{};
    if (XkbGetState(live->display(), XkbUseCoreKbd, &state) != Success) return 0;
    return state.locked_mods;
}

bool X11EventPoster::isCapsLockOn() {
    return (lockedModifiers() & LockMask) != 0;
}

double X11EventPoster::doubleClickIntervalSeconds() {
    X11Connection* live = connection();
    if (!live) return defaultDoubleClickIntervalSeconds;
    const auto milliseconds = xsettingsInteger(live->display(), "Net/DoubleClickTime");
    if (!milliseconds || *milliseconds <= 0) return defaultDoubleClickIntervalSeconds;
    return *milliseconds / 1000.0;
}

MainDisplayFrame X11EventPoster::mainDisplayFrame() {
    if (X11Connection* live = connection()) {
        // Only layout notifications are selected on this connection: any event means a change.
        while (XPending(live->display()) > 0) {
            XEvent event;
            XNextEvent(live->display(), &event);
            frame_.reset();
        }
    } else {
        frame_.reset();
    }
    if (!frame_ && displays_) {
        const uint32_t id = displays_->mainDisplayID();
        MainDisplayFrame frame;
        frame.bounds = displays_->bounds(id);
        const auto mode = displays_->currentMode(id);
        frame.pixelWidth = std::max<int64_t>(mode ? mode->pixelWidth : displays_->pixelsWide(id),
                                             std::llround(frame.bounds.width));
        frame.pixelHeight = std::max<int64_t>(mode ? mode->pixelHeight : displays_->pixelsHigh(id),
                                              std::llround(frame.bounds.height));
        // Without a server there is nothing to remember.
        if (connection_) frame_ = frame;
        return frame;
    }
    return frame_.value_or(MainDisplayFrame{});
}

void X11EventPoster::notePosted(PostedPointerRecord::Kind kind, int button, std::optional<Point> location,
                                bool tagged) {
    if (!posted_ || !tagged) return;
    std::optional<PostedPointerRecord::Position> position;
    if (location) {
        position = PostedPointerRecord::Position{static_cast<int>(std::lround(location->x)),
                                                 static_cast<int>(std::lround(location->y))};
    }
    posted_->notePosted(kind, button, position);
}

void X11EventPoster::movePointer(Point location, bool tagged) {
    notePosted(PostedPointerRecord::Kind::motion, 0, location, tagged);
    Display* display = connection_->display();
    XTestFakeMotionEvent(display, DefaultScreen(display), static_cast<int>(std::lround(location.x)),
                         static_cast<int>(std::lround(location.y)), CurrentTime);
}

void X11EventPoster::setLockedModifier(unsigned int mask, bool locked) {
    if (mask == 0) return;
    XkbLockModifiers(connection_->display(), XkbUseCoreKbd, mask, locked ? mask : 0);
}

bool X11EventPoster::post(const InputEvent& event) {
    X11Connection* live = connection();
    if (!live) return false;
    Display* display = live->display();
    const bool tagged = event.userData != 0;
    switch (event.type) {
        case InputEventType::mouseMoved:
        case InputEventType::leftMouseDragged:
        case InputEventType::rightMouseDragged:
        case InputEventType::otherMouseDragged:
            if (event.location) movePointer(*event.location, tagged);
            break;
        case InputEventType::leftMouseDown:
        case InputEventType::rightMouseDown:
        case InputEventType::otherMouseDown:
        case InputEventType::leftMouseUp:
        case InputEventType::rightMouseUp:
        case InputEventType::otherMouseUp: {
            const bool down = isMouseDown(event.type);
            // A button event happens where it says, as the peer sees it.
            if (event.location) movePointer(*event.location, tagged);
            const unsigned int button = buttonNumber(event.mouseButton);
            notePosted(down ? PostedPointerRecord::Kind::press : PostedPointerRecord::Kind::release,
                       static_cast<int>(button), event.location, tagged);
            XTestFakeButtonEvent(display, button, down ? True : False, CurrentTime);
            break;
        }
        case InputEventType::scrollWheel: {
            // Buttons 4 and 5 are one notch up and down each; X has no line count.
            const unsigned int button = event.scrollLines > 0 ? 4 : 5;
            for (int32_t i = 0; i < std::abs(event.scrollLines); ++i) {
                XTestFakeButtonEvent(display, button, True, CurrentTime);
                XTestFakeButtonEvent(display, button, False, CurrentTime);
            }
            break;
        }
        case InputEventType::keyDown:
        case InputEventType::keyUp: {
            // Keypad Clear has no key here: the peer's Num Lock lives in the injector, which
            // already chose between keypad digits and navigation keys.
            if (event.keyCode == key_codes::keypadClear) return true;
            const auto x11KeyCode = x11KeyCodeFromKeyCode(event.keyCode);
            if (!x11KeyCode) return false;
            const bool down = event.type == InputEventType::keyDown;
            if (down && isKeypadDigit(event.keyCode) && !(lockedModifiers() & numLockMask_)) {
                setLockedModifier(numLockMask_, true);
            }
            XTestFakeKeyEvent(display, *x11KeyCode, down ? True : False, CurrentTime);
            break;
        }
        case InputEventType::flagsChanged:
            if (event.keyCode == key_codes::capsLock) {
                setLockedModifier(LockMask, (event.flags & modifierFlags::capsLock) != 0);
            }
            break;
    }
    XFlush(display);
    return !live->isBroken();
}

}  // namespace kavro::platform
