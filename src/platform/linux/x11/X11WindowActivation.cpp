#include "platform/linux/x11/X11WindowActivation.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include "platform/linux/x11/X11Connection.h"

namespace kavro::platform {

namespace {

constexpr const char* timeMarker = "_TIME";
// How long the X server is given to date a property change.
constexpr int propertyWaitMilliseconds = 2000;

// A value of a start-up notification message, quoted where it must be.
std::string quotedValue(const std::string& value) {
    if (value.find_first_of(" \"\\") == std::string::npos) return value;
    std::string quoted = "\"";
    for (const char c : value) {
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += c;
    }
    return quoted + "\"";
}

// A window of our own, never mapped, that dates property changes and sends the messages.
class HelperWindow {
  public:
    explicit HelperWindow(X11Connection& connection) : display_(connection.display()) {
        XSetWindowAttributes attributes{};
        attributes.event_mask = PropertyChangeMask;
        attributes.override_redirect = True;
        window_ = XCreateWindow(display_, connection.root(), -100, -100, 1, 1, 0, CopyFromParent, InputOnly,
                                CopyFromParent, CWEventMask | CWOverrideRedirect, &attributes);
    }
    ~HelperWindow() {
        if (window_ != None) XDestroyWindow(display_, window_);
        XFlush(display_);
    }
    HelperWindow(const HelperWindow&) = delete;
    HelperWindow& operator=(const HelperWindow&) = delete;
    Window id() const { return window_; }

    // The X server's time now, from a change of a property of the window; none when it does not answer.
    std::optional<uint32_t> serverTime() {
        const Atom atom = XInternAtom(display_, "_KAVRO_TIMESTAMP", False);
        const unsigned char nothing = 0;
        XChangeProperty(display_, window_, atom, XA_STRING, 8, PropModeAppend, &nothing, 0);
        XFlush(display_);
        for (int waited = 0; waited < propertyWaitMilliseconds; waited += 10) {
            XEvent event;
            while (XCheckTypedWindowEvent(display_, window_, PropertyNotify, &event)) {
                if (event.xproperty.atom == atom) return static_cast<uint32_t>(event.xproperty.time);
            }
            ::usleep(10000);
        }
        return std::nullopt;
    }

  private:
    Display* display_;
    Window window_ = None;
};

// Ends the launcher's notification: the message in 20-byte client messages to the root window, the
// first of type _NET_STARTUP_INFO_BEGIN, the rest _NET_STARTUP_INFO, its end marked by a zero byte.
void sendStartupMessage(X11Connection& connection, Window sender, const std::string& message) {
    Display* display = connection.display();
    const Atom begin = XInternAtom(display, "_NET_STARTUP_INFO_BEGIN", False);
    const Atom more = XInternAtom(display, "_NET_STARTUP_INFO", False);
    const std::string bytes = message + '\0';
    for (size_t offset = 0; offset < bytes.size(); offset += 20) {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = sender;
        event.xclient.message_type = offset == 0 ? begin : more;
        event.xclient.format = 8;
        std::memcpy(event.xclient.data.b, bytes.data() + offset, std::min<size_t>(20, bytes.size() - offset));
        XSendEvent(display, connection.root(), False, PropertyChangeMask, &event);
    }
}

}  // namespace

std::optional<uint32_t> startupIDTime(const std::string& startupID) {
    const size_t at = startupID.rfind(timeMarker);
    if (at == std::string::npos) return std::nullopt;
    const std::string digits = startupID.substr(at + std::strlen(timeMarker));
    if (digits.empty() || digits.size() > 10 || digits.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    const unsigned long long value = std::stoull(digits);
    if (value > UINT32_MAX) return std::nullopt;
    return static_cast<uint32_t>(value);
}

bool activateX11Window(uint64_t window, const std::string& startupID) {
    std::string error;
    auto connection = X11Connection::open(error);
    if (!connection || window == 0) return false;
    Display* display = connection->display();
    const auto target = static_cast<Window>(window);
    return connection->checked([&] {
        HelperWindow sender(*connection);
        if (!startupID.empty()) {
            XChangeProperty(display, target, XInternAtom(display, "_NET_STARTUP_ID", False),
                            XInternAtom(display, "UTF8_STRING", False), 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(startupID.data()),
                            static_cast<int>(startupID.size()));
        }
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = target;
        event.xclient.message_type = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = 1;  // from an application
        // Without a date the window manager decides by its own rules.
        event.xclient.data.l[1] = static_cast<long>(startupIDTime(startupID).value_or(CurrentTime));
        event.xclient.data.l[2] = None;
        XSendEvent(display, connection->root(), False, SubstructureRedirectMask | SubstructureNotifyMask,
                   &event);
        if (!startupID.empty())
            sendStartupMessage(*connection, sender.id(), "remove: ID=" + quotedValue(startupID));
    });
}

std::string newX11StartupID() {
    std::string error;
    auto connection = X11Connection::open(error);
    if (!connection) return {};
    std::optional<uint32_t> time;
    {
        HelperWindow window(*connection);
        time = window.serverTime();
    }
    if (!time) return {};
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
    return "kavro-" + std::to_string(::getpid()) + "-" + host + timeMarker + std::to_string(*time);
}

}  // namespace kavro::platform
