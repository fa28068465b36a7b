#include "platform/linux/LinuxSystemNotificationCenter.h"

#include <vector>

namespace kavro::platform {

namespace {

enum class Watcher { logind, xrandr, displaySleep };

Watcher watcherFor(SystemNotification notification) {
    switch (notification) {
        case SystemNotification::sessionDidResignActive:
        case SystemNotification::sessionDidBecomeActive:
        case SystemNotification::willSleep:
        case SystemNotification::didWake:
        case SystemNotification::sessionDidLeaveConsole:
        case SystemNotification::willPowerOff:
            return Watcher::logind;
        case SystemNotification::screensDidSleep:
        case SystemNotification::screensDidWake:
            return Watcher::displaySleep;
        case SystemNotification::screenParametersChanged:
            break;
    }
    return Watcher::xrandr;
}

SystemNotification notificationFor(LogindLifecycleMonitor::Event event) {
    switch (event) {
        case LogindLifecycleMonitor::Event::sessionLocked:
            return SystemNotification::sessionDidResignActive;
        case LogindLifecycleMonitor::Event::sessionUnlocked:
            return SystemNotification::sessionDidBecomeActive;
        case LogindLifecycleMonitor::Event::willSleep:
            return SystemNotification::willSleep;
        case LogindLifecycleMonitor::Event::sessionLeftConsole:
            return SystemNotification::sessionDidLeaveConsole;
        case LogindLifecycleMonitor::Event::willPowerOff:
            return SystemNotification::willPowerOff;
        case LogindLifecycleMonitor::Event::didWake:
            break;
    }
    return SystemNotification::didWake;
}

}  // namespace

LinuxSystemNotificationCenter::LinuxSystemNotificationCenter(LogindLifecycleMonitor::Options logindOptions)
    : logindOptions_(std::move(logindOptions)) {}

LinuxSystemNotificationCenter::~LinuxSystemNotificationCenter() {
    std::lock_guard lock(watchersMutex_);
    logind_.reset();
    xrandr_.reset();
    displaySleep_.reset();
}

Subscription LinuxSystemNotificationCenter::addObserver(SystemNotification notification,
                                                        std::function<void()> observer) {
    uint64_t id = 0;
    {
        std::lock_guard lock(mutex_);
        id = ++nextID_;
        observers_[id] = {notification, std::make_shared<std::function<void()>>(std::move(observer))};
    }
    {
        std::lock_guard lock(watchersMutex_);
        reconcileWatchers();
    }
    std::weak_ptr<LinuxSystemNotificationCenter> weak = weak_from_this();
    return Subscription([weak, id] {
        if (auto center = weak.lock()) center->removeObserver(id);
    });
}

void LinuxSystemNotificationCenter::removeObserver(uint64_t id) {
    {
        std::lock_guard lock(mutex_);
        observers_.erase(id);
    }
    std::lock_guard lock(watchersMutex_);
    reconcileWatchers();
}

void LinuxSystemNotificationCenter::reconcileWatchers() {
    bool wantLogind = false;
    bool wantXRandR = false;
    bool wantDisplaySleep = false;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [id, observer] : observers_) {
            switch (watcherFor(observer.notification)) {
                case Watcher::logind:
                    wantLogind = true;
                    break;
                case Watcher::xrandr:
                    wantXRandR = true;
                    break;
                case Watcher::displaySleep:
                    wantDisplaySleep = true;
                    break;
            }
        }
    }
    // The watchers are joined before this center goes away, so they may call it directly.
    if (wantLogind && !logind_) {
        logind_ = std::make_unique<LogindLifecycleMonitor>(
            logindOptions_, [this](LogindLifecycleMonitor::Event event) { post(notificationFor(event)); });
        logind_->start();
    } else if (!wantLogind && logind_) {
        logind_.reset();
    }
    if (wantXRandR && !xrandr_) {
        xrandr_ = std::make_unique<XRandRScreenChangeMonitor>(
            [this] { post(SystemNotification::screenParametersChanged); });
        xrandr_->start();
    } else if (!wantXRandR && xrandr_) {
        xrandr_.reset();
    }
    if (wantDisplaySleep && !displaySleep_) {
        displaySleep_ = std::make_unique<X11DisplaySleepMonitor>([this](X11DisplaySleepMonitor::Event event) {
            post(event == X11DisplaySleepMonitor::Event::displaysDidSleep
                     ? SystemNotification::screensDidSleep
                     : SystemNotification::screensDidWake);
        });
        displaySleep_->start();
    } else if (!wantDisplaySleep && displaySleep_) {
        displaySleep_.reset();
    }
}

void LinuxSystemNotificationCenter::post(SystemNotification notification) {
    std::vector<std::shared_ptr<std::function<void()>>> callbacks;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [id, observer] : observers_) {
            if (observer.notification == notification) callbacks.push_back(observer.callback);
        }
    }
    for (const auto& callback : callbacks) (*callback)();
}

}  // namespace kavro::platform
