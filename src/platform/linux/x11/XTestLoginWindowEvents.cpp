#include "platform/linux/x11/XTestLoginWindowEvents.h"

#include <systemd/sd-login.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <cstdlib>

#include "base/CFree.h"
#include "base/Text.h"
#include "model/KeyCodes.h"
#include "model/KeyboardModifierFlags.h"
#include "platform/linux/system/LinuxUserAccounts.h"
#include "platform/linux/system/LocalXServer.h"
#include "platform/linux/x11/X11KeyCodes.h"

namespace kavro::platform {

namespace {

// The screen of ":N.S"; 0 when the name gives none.
int screenNumberOf(const std::string& display) {
    const size_t dot = display.find('.');
    if (dot == std::string::npos) return 0;
    const auto screen = parseUInt64(display.substr(dot + 1));
    return screen && *screen < 256 ? static_cast<int>(*screen) : 0;
}

std::string xcbErrorText(int code) {
    switch (code) {
        case XCB_CONN_ERROR:
            return "connection refused or closed";
        case XCB_CONN_CLOSED_EXT_NOTSUPPORTED:
            return "extension not supported";
        case XCB_CONN_CLOSED_MEM_INSUFFICIENT:
            return "out of memory";
        case XCB_CONN_CLOSED_REQ_LEN_EXCEED:
            return "request too long";
        case XCB_CONN_CLOSED_PARSE_ERR:
            return "bad display name";
        case XCB_CONN_CLOSED_INVALID_SCREEN:
            return "no such screen";
        default:
            return "error " + std::to_string(code);
    }
}

// Pointer buttons: left, right, middle, then the buttons after the wheel's.
uint8_t x11ButtonOf(uint8_t buttonNumber) {
    switch (buttonNumber) {
        case 0:
            return 1;
        case 1:
            return 3;
        case 2:
            return 2;
        default:
            return static_cast<uint8_t>(std::min(buttonNumber + 5, 255));
    }
}

}  // namespace

std::optional<GreeterDisplay> locateXServer(const std::string& display, std::optional<uid_t> trustedUID,
                                            std::string& error) {
    const auto server = locateLocalXServer(display, trustedUID, error);
    if (!server) return std::nullopt;
    return GreeterDisplay{display, server->authorityPath, server->uid, server->pid};
}

std::optional<GreeterDisplay> locateGreeterDisplay(std::string& error) {
    uid_t uid = 0;
    const auto active = mallocTextFrom([&](char** text) { return sd_seat_get_active("seat0", text, &uid); });
    if (!active) {
        error = "no active session on seat0";
        return std::nullopt;
    }
    const std::string& session = *active;
    const auto sessionText = [&session](int (*get)(const char*, char**)) {
        return mallocTextFrom([&](char** text) { return get(session.c_str(), text); }).value_or("");
    };
    const std::string sessionClass = sessionText(sd_session_get_class);
    if (sessionClass != "greeter") {
        error = "the active session " + session + " on seat0 is not a greeter (class=" + sessionClass + ")";
        return std::nullopt;
    }
    const std::string type = sessionText(sd_session_get_type);
    if (type == "wayland") {
        error = "the greeter session " + session + " runs on Wayland; XTest reaches X displays only";
        return std::nullopt;
    }
    const std::string display = sessionText(sd_session_get_display);
    if (display.empty()) {
        error = "the greeter session " + session + " names no X display";
        return std::nullopt;
    }
    auto greeter = locateXServer(display, uid, error);
    if (!greeter) return std::nullopt;
    // What the display manager gave the greeter's session comes first, as for any client of it.
    std::string ignored;
    if (const auto authority = findXAuthority(display, logindSessionLeader(session), uid, ignored))
        greeter->authorityPath = authority->path;
    return greeter;
}

XTestLoginWindowEvents::XTestLoginWindowEvents(GreeterDisplayLocator locator)
    : locator_(std::move(locator)) {}

XTestLoginWindowEvents::~XTestLoginWindowEvents() {
    disconnect();
}

void XTestLoginWindowEvents::disconnect() {
    if (connection_) xcb_disconnect(connection_);
    connection_ = nullptr;
    std::lock_guard targetGuard(targetLock_);
    target_ = {};
}

LoginWindowTarget XTestLoginWindowEvents::target() {
    std::lock_guard guard(targetLock_);
    return target_;
}

LoginWindowEventResult XTestLoginWindowEvents::open() {
    std::lock_guard guard(lock_);
    disconnect();
    std::string error;
    const auto greeter = locator_(error);
    if (!greeter) return {loginWindowStatusNotFound, "locate-greeter-display", error};
    display_ = greeter->display;
    authorityPath_ = greeter->authorityPath;

    const std::optional<uid_t> serverAccount =
        greeter->serverUID != 0 ? std::optional<uid_t>(greeter->serverUID) : std::nullopt;
    // The path socket, never the display's name: its abstract twin may be anyone's.
    auto connected = connectXServerSocket(display_, serverAccount, error);
    if (connected && greeter->serverPID > 0 && connected->server.pid != greeter->serverPID)
        error = "the X server of display " + display_ + " is another process by now";
    if (!connected || !error.empty()) {
        return {loginWindowStatusError, "connect-greeter-display",
                "display=" + display_ + " authority=" + (authorityPath_.empty() ? "-" : authorityPath_) +
                    " error=" + error};
    }
    std::optional<XAuthorityEntry> cookie;
    if (!greeter->authorityPath.empty()) {
        const std::string where = "display=" + display_ + " authority=" + authorityPath_;
        const auto bytes = readXAuthorityFile(greeter->authorityPath, {0, greeter->serverUID}, error);
        if (!bytes)
            return {loginWindowStatusNotPrivileged, "read-greeter-authority", where + " error=" + error};
        cookie = displayCookie(*bytes, connected->server.displayNumber);
        if (!cookie) {
            return {loginWindowStatusNotPrivileged, "read-greeter-authority",
                    where + " error=no cookie for the display"};
        }
    }
    xcb_auth_info_t authority{};
    if (cookie) {
        authority.namelen = static_cast<int>(cookie->name.size());
        authority.name = cookie->name.data();
        authority.datalen = static_cast<int>(cookie->data.size());
        authority.data = cookie->data.data();
    }
    const int screenNumber = screenNumberOf(display_);
    xcb_connection_t* connection = xcb_connect_to_fd(connected->fd.release(), cookie ? &authority : nullptr);
    if (const int code = xcb_connection_has_error(connection)) {
        xcb_disconnect(connection);
        return {loginWindowStatusError, "connect-greeter-display",
                "display=" + display_ + " authority=" + (authorityPath_.empty() ? "-" : authorityPath_) +
                    " error=" + xcbErrorText(code)};
    }
    const xcb_query_extension_reply_t* xtest = xcb_get_extension_data(connection, &xcb_test_id);
    if (!xtest || !xtest->present) {
        xcb_disconnect(connection);
        return {loginWindowStatusUnsupported, "query-xtest", "display=" + display_ + " has no XTEST"};
    }
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
    for (int i = 0; i < screenNumber && screens.rem > 0; ++i) xcb_screen_next(&screens);
    root_ = screens.rem > 0 ? screens.data->root : 0;
    connection_ = connection;
    LoginWindowTarget reached{static_cast<int32_t>(greeter->serverPID), display_, "-"};
    if (greeter->serverPID > 0) {
        char path[256];
        const std::string link = "/proc/" + std::to_string(greeter->serverPID) + "/exe";
        const ssize_t length = ::readlink(link.c_str(), path, sizeof path - 1);
        if (length > 0) reached.executable.assign(path, static_cast<size_t>(length));
    }
    std::lock_guard targetGuard(targetLock_);
    target_ = std::move(reached);
    return {};
}

void XTestLoginWindowEvents::close() {
    std::lock_guard guard(lock_);
    disconnect();
}

std::string XTestLoginWindowEvents::identityText() {
    std::lock_guard guard(lock_);
    return "display=" + (display_.empty() ? std::string("-") : display_) +
           " authority=" + (authorityPath_.empty() ? std::string("-") : authorityPath_) +
           " euid=" + std::to_string(::geteuid()) + " egid=" + std::to_string(::getegid());
}

bool XTestLoginWindowEvents::fakeInput(uint8_t type, uint8_t detail, int16_t x, int16_t y,
                                       std::string& context) {
    const xcb_void_cookie_t request = xcb_test_fake_input_checked(
        connection_, type, detail, XCB_CURRENT_TIME, type == XCB_MOTION_NOTIFY ? root_ : XCB_NONE, x, y, 0);
    if (const MallocPtr<xcb_generic_error_t> error{xcb_request_check(connection_, request)}) {
        context += " x_error=" + std::to_string(error->error_code);
        return false;
    }
    return true;
}

std::optional<bool> XTestLoginWindowEvents::capsLockOn() {
    const MallocPtr<xcb_query_pointer_reply_t> reply{
        xcb_query_pointer_reply(connection_, xcb_query_pointer(connection_, root_), nullptr)};
    if (!reply) return std::nullopt;
    return (reply->mask & XCB_MOD_MASK_LOCK) != 0;
}

LoginWindowEventResult XTestLoginWindowEvents::post(const LoginWindowEvent& event) {
    std::lock_guard guard(lock_);
    std::string context = "display=" + (display_.empty() ? std::string("-") : display_);
    if (!connection_) return {loginWindowStatusNotOpen, "", context + " not connected"};
    if (xcb_connection_has_error(connection_)) {
        return {loginWindowStatusNotOpen, "", context + " connection lost"};
    }
    auto failed = [&] { return LoginWindowEventResult{loginWindowStatusError, "", context}; };
    switch (event.type) {
        case InputEventType::keyDown:
        case InputEventType::keyUp:
        case InputEventType::flagsChanged: {
            const auto keyCode = x11KeyCodeFromKeyCode(event.keyCode);
            // The texts name no key: at the login window the keys are a password.
            if (!keyCode) return {loginWindowStatusBadArgument, "", context + " key has no X key"};
            const auto x11Key = static_cast<uint8_t>(*keyCode);
            if (event.type == InputEventType::flagsChanged && event.keyCode == key_codes::capsLock) {
                // The lock follows the Caps Lock bit: pressed and released once when it differs.
                const bool wanted = (event.flags & modifierFlags::capsLock) != 0;
                const auto current = capsLockOn();
                if (!current) return failed();
                if (*current != wanted && (!fakeInput(XCB_KEY_PRESS, x11Key, 0, 0, context) ||
                                           !fakeInput(XCB_KEY_RELEASE, x11Key, 0, 0, context))) {
                    return failed();
                }
                context += std::string(" caps_lock=") + (wanted ? "1" : "0");
                break;
            }
            const bool press = event.type == InputEventType::flagsChanged
                                   ? event.down
                                   : event.type == InputEventType::keyDown;
            if (!fakeInput(press ? XCB_KEY_PRESS : XCB_KEY_RELEASE, x11Key, 0, 0, context)) return failed();
            break;
        }
        case InputEventType::mouseMoved:
        case InputEventType::leftMouseDragged:
        case InputEventType::rightMouseDragged:
        case InputEventType::otherMouseDragged:
            if (!fakeInput(XCB_MOTION_NOTIFY, 0, event.x, event.y, context)) return failed();
            break;
        case InputEventType::leftMouseDown:
        case InputEventType::leftMouseUp:
        case InputEventType::rightMouseDown:
        case InputEventType::rightMouseUp:
        case InputEventType::otherMouseDown:
        case InputEventType::otherMouseUp: {
            const bool press = isMouseDown(event.type);
            if ((event.options & loginWindowSetCursorPosition) &&
                !fakeInput(XCB_MOTION_NOTIFY, 0, event.x, event.y, context)) {
                return failed();
            }
            const uint8_t button = x11ButtonOf(event.buttonNumber);
            context += " x_button=" + std::to_string(button);
            if (!fakeInput(press ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, button, 0, 0, context))
                return failed();
            break;
        }
        case InputEventType::scrollWheel: {
            // Buttons 4 and 5 are one notch up and down each; X has no line count.
            const uint8_t button = event.scrollLines > 0 ? 4 : 5;
            const int64_t notches = std::abs(static_cast<int64_t>(event.scrollLines));
            for (int64_t i = 0; i < notches; ++i) {
                if (!fakeInput(XCB_BUTTON_PRESS, button, 0, 0, context) ||
                    !fakeInput(XCB_BUTTON_RELEASE, button, 0, 0, context)) {
                    return failed();
                }
            }
            context += " x_button=" + std::to_string(button) + " notches=" + std::to_string(notches);
            break;
        }
    }
    return {loginWindowStatusSuccess, "", context};
}

}  // namespace kavro::platform
