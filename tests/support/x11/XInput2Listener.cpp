#include "support/x11/XInput2Listener.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>
#include <poll.h>

#include <map>

namespace kavro::test {

std::string XInput2Listener::Event::text() const {
    switch (kind) {
        case Kind::keyPress:
            return "key+" + std::to_string(detail);
        case Kind::keyRelease:
            return "key-" + std::to_string(detail);
        case Kind::buttonPress:
            return "button+" + std::to_string(detail) + "@" + std::to_string(x) + "," + std::to_string(y);
        case Kind::buttonRelease:
            return "button-" + std::to_string(detail) + "@" + std::to_string(x) + "," + std::to_string(y);
        case Kind::motion:
            return "motion@" + std::to_string(x) + "," + std::to_string(y);
    }
    return {};
}

struct XInput2Listener::Connection {
    Display* display = nullptr;
    int opcode = 0;
    std::map<int, std::string> deviceNames;

    std::string deviceName(int id) {
        auto found = deviceNames.find(id);
        if (found != deviceNames.end()) return found->second;
        int count = 0;
        XIDeviceInfo* info = XIQueryDevice(display, id, &count);
        std::string name = info && count > 0 ? info->name : "";
        if (info) XIFreeDeviceInfo(info);
        deviceNames[id] = name;
        return name;
    }
};

XInput2Listener::XInput2Listener() : connection_(std::make_unique<Connection>()) {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return;
    int event = 0, error = 0;
    if (!XQueryExtension(display, "XInputExtension", &connection_->opcode, &event, &error)) {
        XCloseDisplay(display);
        return;
    }
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XIEventMask mask{XIAllMasterDevices, sizeof bits, bits};
    XISetMask(bits, XI_RawKeyPress);
    XISetMask(bits, XI_RawKeyRelease);
    XISetMask(bits, XI_ButtonPress);
    XISetMask(bits, XI_ButtonRelease);
    XISetMask(bits, XI_Motion);
    XISelectEvents(display, DefaultRootWindow(display), &mask, 1);
    XSync(display, False);
    connection_->display = display;
}

XInput2Listener::~XInput2Listener() {
    if (connection_->display) XCloseDisplay(connection_->display);
}

bool XInput2Listener::isReady() const {
    return connection_->display != nullptr;
}

std::vector<XInput2Listener::Event> XInput2Listener::collect(size_t count, double seconds) {
    Display* display = connection_->display;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    const auto counted = [&] {
        size_t n = 0;
        for (const auto& e : pending_) n += e.kind != Event::Kind::motion;
        return n;
    };
    while (display && counted() < count) {
        if (XPending(display) == 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd entry{ConnectionNumber(display), POLLIN, 0};
            poll(&entry, 1, static_cast<int>(left.count()));
            continue;
        }
        XEvent event;
        XNextEvent(display, &event);
        const auto now = std::chrono::steady_clock::now();
        if (event.xcookie.type != GenericEvent || event.xcookie.extension != connection_->opcode ||
            !XGetEventData(display, &event.xcookie)) {
            continue;
        }
        Event seen;
        seen.time = now;
        const int type = event.xcookie.evtype;
        if (type == XI_RawKeyPress || type == XI_RawKeyRelease) {
            const auto* raw = static_cast<XIRawEvent*>(event.xcookie.data);
            seen.kind = type == XI_RawKeyPress ? Event::Kind::keyPress : Event::Kind::keyRelease;
            seen.detail = raw->detail;
            seen.source = connection_->deviceName(raw->sourceid);
        } else {
            const auto* device = static_cast<XIDeviceEvent*>(event.xcookie.data);
            seen.kind = type == XI_Motion        ? Event::Kind::motion
                        : type == XI_ButtonPress ? Event::Kind::buttonPress
                                                 : Event::Kind::buttonRelease;
            seen.detail = device->detail;
            seen.x = static_cast<int>(device->root_x);
            seen.y = static_cast<int>(device->root_y);
            seen.source = connection_->deviceName(device->sourceid);
        }
        XFreeEventData(display, &event.xcookie);
        pending_.push_back(std::move(seen));
    }
    auto result = std::move(pending_);
    pending_.clear();
    return result;
}

std::vector<std::string> XInput2Listener::collectTexts(size_t count, bool withMotion, double seconds) {
    std::vector<std::string> texts;
    for (const auto& event : collect(count, seconds)) {
        if (withMotion || event.kind != Event::Kind::motion) texts.push_back(event.text());
    }
    return texts;
}

std::pair<int, int> XInput2Listener::pointer() {
    Display* display = connection_->display;
    if (!display) return {-1, -1};
    Window root = 0, child = 0;
    int x = 0, y = 0, windowX = 0, windowY = 0;
    unsigned int mask = 0;
    XQueryPointer(display, DefaultRootWindow(display), &root, &child, &x, &y, &windowX, &windowY, &mask);
    return {x, y};
}

namespace {

unsigned int lockedModifiers(Display* display) {
    XkbStateRec state{};
    if (!display || XkbGetState(display, XkbUseCoreKbd, &state) != Success) return 0;
    return state.locked_mods;
}

}  // namespace

bool XInput2Listener::capsLockLocked() {
    return (lockedModifiers(connection_->display) & LockMask) != 0;
}

bool XInput2Listener::numLockLocked() {
    Display* display = connection_->display;
    return display && (lockedModifiers(display) & XkbKeysymToModifiers(display, XK_Num_Lock)) != 0;
}

struct XSettingsManagerStandIn::Connection {
    Display* display = nullptr;
    Window window = 0;
};

XSettingsManagerStandIn::XSettingsManagerStandIn(const std::vector<uint8_t>& settings)
    : connection_(std::make_unique<Connection>()) {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return;
    const Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
    const Atom property = XInternAtom(display, "_XSETTINGS_SETTINGS", False);
    XChangeProperty(display, window, property, property, 8, PropModeReplace, settings.data(),
                    static_cast<int>(settings.size()));
    XSetSelectionOwner(display, XInternAtom(display, "_XSETTINGS_S0", False), window, CurrentTime);
    XSync(display, False);
    connection_->display = display;
    connection_->window = window;
}

XSettingsManagerStandIn::~XSettingsManagerStandIn() {
    if (!connection_->display) return;
    XDestroyWindow(connection_->display, connection_->window);
    XCloseDisplay(connection_->display);
}

}  // namespace kavro::test
