#include "platform/linux/x11/X11DisplayLoss.h"

#include <functional>
#include <mutex>
#include <optional>

namespace kavro::platform {

namespace {

struct LossRecord {
    std::mutex mutex;
    std::optional<std::string> firstReason;
    std::function<void(const std::string&)> handler;
};

// Never destroyed: Xlib may report from any thread until the process is gone.
LossRecord& record() {
    static LossRecord* shared = new LossRecord;
    return *shared;
}

}  // namespace

void reportX11DisplayLost(const std::string& reason) {
    LossRecord& shared = record();
    std::function<void(const std::string&)> handler;
    {
        std::lock_guard lock(shared.mutex);
        if (!shared.firstReason) shared.firstReason = reason;
        handler = shared.handler;
    }
    if (handler) handler(reason);
}

void X11DisplayLossMonitor::setLossHandler(Handler handler) {
    LossRecord& shared = record();
    std::function<void(const std::string&)> reporter;
    if (handler) {
        reporter = [handler, sessionServer = sessionServer_](const std::string& reason) {
            handler(DisplayLoss{reason, sessionServer});
        };
    }
    std::optional<std::string> reason;
    {
        std::lock_guard lock(shared.mutex);
        shared.handler = reporter;
        reason = shared.firstReason;
    }
    if (reporter && reason) reporter(*reason);
}

}  // namespace kavro::platform
