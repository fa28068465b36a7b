#include "platform/linux/XRandRScreenChangeMonitor.h"

#include <X11/extensions/Xrandr.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>

#include <string>

#include "platform/linux/X11Connection.h"

namespace kavro::platform {

XRandRScreenChangeMonitor::XRandRScreenChangeMonitor(std::function<void()> handler, double reconnectSeconds)
    : handler_(std::move(handler)),
      reconnectSeconds_(reconnectSeconds),
      wakeFD_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

XRandRScreenChangeMonitor::~XRandRScreenChangeMonitor() {
    stop();
}

void XRandRScreenChangeMonitor::start() {
    std::lock_guard lock(mutex_);
    if (thread_.joinable() || stopping_) return;
    thread_ = std::thread([this] { run(); });
}

void XRandRScreenChangeMonitor::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    const uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(wakeFD_.get(), &one, sizeof one);
    if (thread_.joinable()) thread_.join();
}

bool XRandRScreenChangeMonitor::isListening() const {
    std::lock_guard lock(mutex_);
    return listening_;
}

void XRandRScreenChangeMonitor::wait(int displayFD, int timeoutMs) {
    pollfd fds[2] = {{wakeFD_.get(), POLLIN, 0}, {displayFD, POLLIN, 0}};
    if (::poll(fds, displayFD >= 0 ? 2 : 1, timeoutMs) > 0 && (fds[0].revents & POLLIN)) {
        uint64_t count = 0;
        [[maybe_unused]] auto drained = ::read(wakeFD_.get(), &count, sizeof count);
    }
}

void XRandRScreenChangeMonitor::run() {
    pthread_setname_np(pthread_self(), "kavro.xrandr");
    std::unique_ptr<X11Connection> connection;
    int eventBase = 0;
    bool connectedBefore = false;
    const int reconnectMs = static_cast<int>(reconnectSeconds_ * 1000);
    while (true) {
        {
            std::lock_guard lock(mutex_);
            if (stopping_) break;
        }
        if (!connection) {
            std::string error;
            connection = X11Connection::open(error);
            int errorBase = 0;
            if (connection && !XRRQueryExtension(connection->display(), &eventBase, &errorBase)) {
                connection.reset();
            }
            if (!connection) {
                wait(-1, reconnectMs);
                continue;
            }
            XRRSelectInput(connection->display(), connection->root(),
                           RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
            XSync(connection->display(), False);
            {
                std::lock_guard lock(mutex_);
                listening_ = true;
            }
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
            std::lock_guard lock(mutex_);
            listening_ = false;
            continue;
        }
        if (changed) handler_();
        wait(ConnectionNumber(display), -1);
    }
}

}  // namespace kavro::platform
