// A system notification center driven by the test: post() calls the observers
// of that notification at once, on the calling thread, as a watcher thread would.
#pragma once

#include "platform/SystemNotifications.h"
#include "support/fakes/FakeObserverRegistry.h"

namespace kavro::test {

class FakeSystemNotificationCenter final : public platform::SystemNotificationCenter {
  public:
    Subscription addObserver(platform::SystemNotification notification,
                             std::function<void()> observer) override {
        return observers_.add(notification, std::move(observer));
    }
    void post(platform::SystemNotification notification) { observers_.post(notification); }
    size_t observerCount() const { return observers_.count(); }

  private:
    FakeObserverRegistry<platform::SystemNotification> observers_;
};

}  // namespace kavro::test
