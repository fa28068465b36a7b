#include "platform/linux/x11/X11DisplaySleepMonitor.h"

#include <X11/Xlib.h>
#include <X11/extensions/dpms.h>
#include <X11/extensions/scrnsaver.h>
#include <poll.h>

#include <memory>
#include <optional>
#include <string>

#include "base/CFree.h"
#include "platform/linux/x11/X11Connection.h"

namespace kavro::platform {

namespace {

// Standby and suspend are sleep levels too: the panel is dark in all three.
std::optional<bool> dpmsAsleep(Display* display) {
    CARD16 level = DPMSModeOn;
    BOOL enabled = False;
    if (!DPMSInfo(display, &level, &enabled)) return std::nullopt;
    return enabled && level != DPMSModeOn;
}

std::optional<bool> screenSaverActive(Display* display, Window root) {
    const CHandle<XScreenSaverInfo, XFree> info(XScreenSaverAllocInfo());
    if (!info) return std::nullopt;
    std::optional<bool> active;
    if (XScreenSaverQueryInfo(display, root, info.get())) active = info->state == ScreenSaverOn;
    return active;
}

}  // namespace

X11DisplaySleepMonitor::X11DisplaySleepMonitor(std::function<void(Event)> handler, double dpmsPollSeconds,
                                               double reconnectSeconds)
    : handler_(std::move(handler)), dpmsPollSeconds_(dpmsPollSeconds), reconnectSeconds_(reconnectSeconds) {}

X11DisplaySleepMonitor::~X11DisplaySleepMonitor() {
    stop();
}

void X11DisplaySleepMonitor::start() {
    thread_.start("kavro.displaysleep", [this] { run(); });
}

void X11DisplaySleepMonitor::stop() {
    thread_.stop();
}

void X11DisplaySleepMonitor::run() {
    std::unique_ptr<X11Connection> connection;
    int saverEventBase = 0;
    bool asleep = false;
    const int reconnectMs = static_cast<int>(reconnectSeconds_ * 1000);
    const int pollMs = static_cast<int>(dpmsPollSeconds_ * 1000);
    auto report = [&](bool nowAsleep) {
        if (nowAsleep == asleep) return;
        asleep = nowAsleep;
        handler_(asleep ? Event::displaysDidSleep : Event::displaysDidWake);
    };
    while (!thread_.isStopping()) {
        if (!connection) {
            std::string error;
            connection = X11Connection::open(error);
            if (!connection) {
                thread_.wait(-1, 0, reconnectMs);
                continue;
            }
            Display* display = connection->display();
            int eventBase = 0;
            int errorBase = 0;
            Source source = Source::none;
            if (DPMSQueryExtension(display, &eventBase, &errorBase) && DPMSCapable(display)) {
                source = Source::dpms;
                asleep = dpmsAsleep(display).value_or(false);
            } else if (XScreenSaverQueryExtension(display, &saverEventBase, &errorBase)) {
                source = Source::screenSaver;
                XScreenSaverSelectInput(display, connection->root(), ScreenSaverNotifyMask);
                XSync(display, False);
                asleep = screenSaverActive(display, connection->root()).value_or(false);
            }
            if (source == Source::none) {
                connection.reset();
                thread_.wait(-1, 0, reconnectMs);
                continue;
            }
            source_ = source;
        }
        Display* display = connection->display();
        if (source_.load() == Source::dpms) {
            if (const auto state = dpmsAsleep(display)) report(*state);
        } else {
            while (!connection->isBroken() && XPending(display) > 0) {
                XEvent event;
                XNextEvent(display, &event);
                if (event.type != saverEventBase + ScreenSaverNotify) continue;
                const auto& notify = reinterpret_cast<const XScreenSaverNotifyEvent&>(event);
                if (notify.state == ScreenSaverOn) report(true);
                if (notify.state == ScreenSaverOff) report(false);
            }
        }
        if (connection->isBroken()) {
            connection.reset();
            source_ = Source::none;
            continue;
        }
        if (source_.load() == Source::dpms) {
            thread_.wait(-1, 0, pollMs);
        } else {
            thread_.wait(ConnectionNumber(display), POLLIN, -1);
        }
    }
}

}  // namespace kavro::platform
