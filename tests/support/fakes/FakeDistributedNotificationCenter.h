// A distributed notification center driven by the test: post() calls the
// observers of that name at once, on the calling thread, as a watcher thread would.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "platform/DistributedNotifications.h"
#include "support/fakes/FakeObserverRegistry.h"

namespace kavro::test {

class FakeDistributedNotificationCenter final : public platform::DistributedNotificationCenter {
  public:
    Subscription addObserver(const std::string& name,
                             std::function<void(const platform::NotificationUserInfo&)> observer) override {
        return observers_.add(name, std::move(observer));
    }
    bool post(const std::string& name, const platform::NotificationUserInfo& userInfo) override {
        posted.emplace_back(name, userInfo);
        observers_.post(name, userInfo);
        return true;
    }
    size_t observerCount() const { return observers_.count(); }

    // Every post, in order.
    std::vector<std::pair<std::string, platform::NotificationUserInfo>> posted;

  private:
    FakeObserverRegistry<std::string, const platform::NotificationUserInfo&> observers_;
};

}  // namespace kavro::test
