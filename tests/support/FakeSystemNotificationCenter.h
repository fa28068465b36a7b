// A system notification center driven by the test: post() calls the observers
// of that notification at once, on the calling thread, as a watcher thread would.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/SystemNotifications.h"

namespace kavro::test {

class FakeSystemNotificationCenter final : public platform::SystemNotificationCenter,
                                           public std::enable_shared_from_this<FakeSystemNotificationCenter> {
  public:
    Subscription addObserver(platform::SystemNotification notification,
                             std::function<void()> observer) override {
        std::lock_guard lock(mutex_);
        const uint64_t id = ++nextID_;
        observers_[id] = {notification, std::move(observer)};
        std::weak_ptr<FakeSystemNotificationCenter> weak = weak_from_this();
        return Subscription([weak, id] {
            if (auto center = weak.lock()) {
                std::lock_guard lock(center->mutex_);
                center->observers_.erase(id);
            }
        });
    }

    void post(platform::SystemNotification notification) {
        std::vector<std::function<void()>> callbacks;
        {
            std::lock_guard lock(mutex_);
            for (const auto& [id, entry] : observers_) {
                if (entry.first == notification) callbacks.push_back(entry.second);
            }
        }
        for (const auto& callback : callbacks) callback();
    }

    size_t observerCount() const {
        std::lock_guard lock(mutex_);
        return observers_.size();
    }

  private:
    mutable std::mutex mutex_;
    uint64_t nextID_ = 0;
    std::map<uint64_t, std::pair<platform::SystemNotification, std::function<void()>>> observers_;
};

}  // namespace kavro::test
