#include "platform/linux/x11/XTestLoginWindowEvents.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <systemd/sd-login.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <sstream>

#include "base/CFree.h"
#include "base/FileSystem.h"
#include "base/Text.h"
#include "base/UniqueFd.h"
#include "model/KeyboardModifierFlags.h"
#include "platform/linux/x11/X11KeyCodes.h"

namespace kavro::platform {

namespace {

constexpr size_t authorityLimitBytes = 64 * 1024;
constexpr const char* cookieName = "MIT-MAGIC-COOKIE-1";
constexpr uint16_t capsLockKeyCode = 57;

// ":0", ":0.0" → 0; a display on another host or a malformed name → none.
std::optional<int> displayNumberOf(const std::string& display) {
    if (display.size() < 2 || display[0] != ':') return std::nullopt;
    const std::string digits =
        display.substr(1, display.find('.') == std::string::npos ? std::string::npos : display.find('.') - 1);
    if (digits.empty() || digits.size() > 5) return std::nullopt;
    int number = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        number = number * 10 + (c - '0');
    }
    return number;
}

// The inodes of the sockets bound to the display's socket path (named or abstract).
std::set<std::string> displaySocketInodes(int displayNumber) {
    const std::string path = "/tmp/.X11-unix/X" + std::to_string(displayNumber);
    std::set<std::string> inodes;
    const auto table = readFile("/proc/net/unix", 16u << 20);
    if (!table) return inodes;
    for (const auto& line : split(*table, '\n')) {
        std::istringstream fields(line);
        std::string number, references, protocol, flags, type, state, inode, socketPath;
        if (!(fields >> number >> references >> protocol >> flags >> type >> state >> inode >> socketPath))
            continue;
        if (socketPath == path || socketPath == "@" + path) inodes.insert(inode);
    }
    return inodes;
}

std::optional<pid_t> processHoldingSocket(const std::set<std::string>& inodes) {
    const DirectoryHandle processes(::opendir("/proc"));
    if (!processes) return std::nullopt;
    std::optional<pid_t> found;
    while (const dirent* process = ::readdir(processes.get())) {
        const std::string name = process->d_name;
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string fdFolder = "/proc/" + name + "/fd";
        const DirectoryHandle descriptors(::opendir(fdFolder.c_str()));
        if (!descriptors) continue;
        while (const dirent* descriptor = ::readdir(descriptors.get())) {
            char target[128];
            const std::string link = fdFolder + "/" + descriptor->d_name;
            const ssize_t length = ::readlink(link.c_str(), target, sizeof target - 1);
            if (length <= 0) continue;
            const std::string text(target, static_cast<size_t>(length));
            if (text.starts_with("socket:[") && text.ends_with("]") &&
                inodes.contains(text.substr(8, text.size() - 9))) {
                found = static_cast<pid_t>(std::stol(name));
                break;
            }
        }
        if (found) break;
    }
    return found;
}

std::vector<std::string> commandLineOf(pid_t pid) {
    const auto text = readFile("/proc/" + std::to_string(pid) + "/cmdline", 1u << 20);
    std::vector<std::string> arguments;
    if (!text) return arguments;
    size_t start = 0;
    while (start < text->size()) {
        const size_t end = text->find('\0', start);
        arguments.push_back(text->substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return arguments;
}

// The authority file, read only when it is a regular file (not a link) owned
// by root or by the server's user.
std::optional<std::string> readAuthority(const std::string& path, uid_t serverUID, std::string& error) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd) {
        error = "open failed: " + std::string(std::strerror(errno));
        return std::nullopt;
    }
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        error = "not a regular file";
        return std::nullopt;
    }
    if (status.st_uid != 0 && status.st_uid != serverUID) {
        error = "owned by uid " + std::to_string(status.st_uid) + ", not by root or the server's user";
        return std::nullopt;
    }
    FileError fileError;
    auto bytes = readOpenFile(fd.get(), authorityLimitBytes, &fileError);
    if (!bytes) error = fileError.description;
    return bytes;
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

std::vector<XAuthorityEntry> parseXAuthority(const std::string& bytes) {
    std::vector<XAuthorityEntry> entries;
    size_t offset = 0;
    auto readCount = [&](uint16_t& value) {
        if (offset + 2 > bytes.size()) return false;
        value = static_cast<uint16_t>((static_cast<uint8_t>(bytes[offset]) << 8) |
                                      static_cast<uint8_t>(bytes[offset + 1]));
        offset += 2;
        return true;
    };
    auto readText = [&](std::string& text) {
        uint16_t length = 0;
        if (!readCount(length) || offset + length > bytes.size()) return false;
        text = bytes.substr(offset, length);
        offset += length;
        return true;
    };
    while (offset < bytes.size()) {
        XAuthorityEntry entry;
        if (!readCount(entry.family) || !readText(entry.address) || !readText(entry.number) ||
            !readText(entry.name) || !readText(entry.data)) {
            break;
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

std::optional<GreeterDisplay> locateXServer(const std::string& display, std::optional<uid_t> trustedUID,
                                            std::string& error) {
    const auto number = displayNumberOf(display);
    if (!number) {
        error = "display " + display + " is not a local X display";
        return std::nullopt;
    }
    const auto inodes = displaySocketInodes(*number);
    const auto pid = inodes.empty() ? std::nullopt : processHoldingSocket(inodes);
    if (!pid) {
        error = "no X server listens for display " + display;
        return std::nullopt;
    }
    struct stat status {};
    if (::stat(("/proc/" + std::to_string(*pid)).c_str(), &status) != 0) {
        error = "the X server of display " + display + " ended";
        return std::nullopt;
    }
    if (status.st_uid != 0 && (!trustedUID || status.st_uid != *trustedUID)) {
        error = "the X server of display " + display + " runs as uid " + std::to_string(status.st_uid) +
                ", neither root nor the greeter";
        return std::nullopt;
    }
    GreeterDisplay greeter{display, "", status.st_uid, *pid};
    const auto arguments = commandLineOf(*pid);
    for (size_t i = 0; i + 1 < arguments.size(); ++i) {
        if (arguments[i] == "-auth") greeter.authorityPath = arguments[i + 1];
    }
    return greeter;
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
    return locateXServer(display, uid, error);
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

    std::optional<XAuthorityEntry> cookie;
    if (!greeter->authorityPath.empty()) {
        const std::string where = "display=" + display_ + " authority=" + authorityPath_;
        const auto bytes = readAuthority(greeter->authorityPath, greeter->serverUID, error);
        if (!bytes)
            return {loginWindowStatusNotPrivileged, "read-greeter-authority", where + " error=" + error};
        const std::string number = std::to_string(displayNumberOf(display_).value_or(-1));
        for (const auto& entry : parseXAuthority(*bytes)) {
            if (entry.name == cookieName && (entry.number.empty() || entry.number == number)) {
                cookie = entry;
                break;
            }
        }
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
    int screenNumber = 0;
    xcb_connection_t* connection =
        xcb_connect_to_display_with_auth_info(display_.c_str(), cookie ? &authority : nullptr, &screenNumber);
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
            if (event.type == InputEventType::flagsChanged && event.keyCode == capsLockKeyCode) {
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
