#include "platform/linux/x11/X11DisplayLoss.h"

#include <atomic>
#include <mutex>
#include <optional>

namespace kavro::platform {

namespace {

struct LossRecord {
    std::mutex mutex;
    std::atomic<bool> lost{false};
    std::optional<std::string> reason;
    DisplayLossMonitor::Handler handler;
};

// Never destroyed: Xlib may report from any thread until the process is gone.
LossRecord& record() {
    static LossRecord* shared = new LossRecord;
    return *shared;
}

}  // namespace

void reportX11DisplayLost(const std::string& reason) {
    LossRecord& shared = record();
    DisplayLossMonitor::Handler handler;
    {
        std::lock_guard lock(shared.mutex);
        shared.lost = true;
        if (!shared.reason) shared.reason = reason;
        handler = shared.handler;
    }
    if (handler) handler(reason);
}

bool x11DisplayLost() {
    return record().lost.load();
}

void X11DisplayLossMonitor::setLossHandler(Handler handler) {
    LossRecord& shared = record();
    std::optional<std::string> reason;
    {
        std::lock_guard lock(shared.mutex);
        shared.handler = handler;
        reason = shared.reason;
    }
    if (handler && reason) handler(*reason);
}

}  // namespace kavro::platform
