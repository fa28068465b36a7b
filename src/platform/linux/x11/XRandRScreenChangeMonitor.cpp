#include "platform/linux/x11/XRandRScreenChangeMonitor.h"

#include <X11/extensions/Xrandr.h>
#include <poll.h>

#include <string>

#include "platform/linux/x11/X11Connection.h"

namespace kavro::platform {

XRandRScreenChangeMonitor::XRandRScreenChangeMonitor(std::function<void()> handler, double reconnectSeconds)
    : handler_(std::move(handler)), reconnectSeconds_(reconnectSeconds) {}

XRandRScreenChangeMonitor::~XRandRScreenChangeMonitor() {
    stop();
}

void XRandRScreenChangeMonitor::start() {
    thread_.start("kavro.xrandr", [this] { run(); });
}

void XRandRScreenChangeMonitor::stop() {
    thread_.stop();
}

bool XRandRScreenChangeMonitor::isListening() const {
    return listening_.load();
}

void XRandRScreenChangeMonitor::run() {
    std::unique_ptr<X11Connection> connection;
    int eventBase = 0;
    bool connectedBefore = false;
    const int reconnectMs = static_cast<int>(reconnectSeconds_ * 1000);
    while (!thread_.isStopping()) {
        if (!connection) {
            std::string error;
            connection = X11Connection::open(error);
            int errorBase = 0;
            if (connection && !XRRQueryExtension(connection->display(), &eventBase, &errorBase)) {
                connection.reset();
            }
            if (!connection) {
                thread_.wait(-1, 0, reconnectMs);
                continue;
            }
            XRRSelectInput(connection->display(), connection->root(),
                           RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
            XSync(connection->display(), False);
            listening_ = true;
            if (connectedBefore) handler_();
            connectedBefore = true;
        }
        Display* display = connection->display();
        bool changed = false;
        while (!connection->isBroken() && XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type == eventBase + RRScreenChangeNotify || event.type == eventBase + RRNotify) {
                XRRUpdateConfiguration(&event);
                changed = true;
            }
        }
        if (connection->isBroken()) {
            connection.reset();
            listening_ = false;
            continue;
        }
        if (changed) handler_();
        thread_.wait(ConnectionNumber(display), POLLIN, -1);
    }
}

}  // namespace kavro::platform
