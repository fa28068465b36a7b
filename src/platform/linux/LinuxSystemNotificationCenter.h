// The system notifications of a Linux desktop session: lock, unlock, sleep and
// wake from systemd-logind, layout changes from XRandR, display sleep and wake
// from the X server's DPMS or screen saver. Each of the three watchers runs
// only while someone observes one of its notifications.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "platform/SystemNotifications.h"
#include "platform/linux/systemd/LogindLifecycleMonitor.h"
#include "platform/linux/x11/X11DisplaySleepMonitor.h"
#include "platform/linux/x11/XRandRScreenChangeMonitor.h"

namespace kavro::platform {

class LinuxSystemNotificationCenter final
    : public SystemNotificationCenter,
      public std::enable_shared_from_this<LinuxSystemNotificationCenter> {
  public:
    explicit LinuxSystemNotificationCenter(LogindLifecycleMonitor::Options logindOptions = {});
    ~LinuxSystemNotificationCenter() override;

    Subscription addObserver(SystemNotification notification, std::function<void()> observer) override;

  private:
    struct Observer {
        SystemNotification notification;
        std::shared_ptr<std::function<void()>> callback;
    };

    void post(SystemNotification notification);
    void removeObserver(uint64_t id);
    // Starts a watcher that has observers and stops one that has none; under watchersMutex_.
    void reconcileWatchers();

    LogindLifecycleMonitor::Options logindOptions_;
    std::mutex mutex_;
    std::map<uint64_t, Observer> observers_;
    uint64_t nextID_ = 0;
    // Starting and stopping join threads that call post(), so it has its own lock.
    std::mutex watchersMutex_;
    std::unique_ptr<LogindLifecycleMonitor> logind_;
    std::unique_ptr<XRandRScreenChangeMonitor> xrandr_;
    std::unique_ptr<X11DisplaySleepMonitor> displaySleep_;
};

}  // namespace kavro::platform
