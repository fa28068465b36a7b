// Distributed notifications on the user's D-Bus session bus: a post is the
// signal Posted(name, {key: text}) of the interface
// "com.brenlow.kavro.DistributedNotifications" on the path
// "/com/brenlow/kavro/DistributedNotifications", broadcast to every process of
// the session; an observer receives the ones with its name. The connection
// lives on its own thread while there are observers or posts, and is made
// again when it breaks. Thread-safe.
#pragma once

#include <map>
#include <memory>
#include <mutex>

#include "platform/DistributedNotifications.h"
#include "platform/linux/freedesktop/SdBusThread.h"

namespace kavro::platform {

class DBusDistributedNotificationCenter final
    : public DistributedNotificationCenter,
      public std::enable_shared_from_this<DBusDistributedNotificationCenter> {
  public:
    // An empty address means the session bus of the user.
    explicit DBusDistributedNotificationCenter(std::string busAddress = {});
    ~DBusDistributedNotificationCenter() override;

    Subscription addObserver(const std::string& name,
                             std::function<void(const NotificationUserInfo&)> observer) override;
    bool post(const std::string& name, const NotificationUserInfo& userInfo) override;

    // True once the bus thread serves a live connection (waits up to the timeout).
    bool waitUntilConnected(double timeoutSeconds);

  private:
    struct Shared;
    void ensureStarted();

    std::string busAddress_;
    std::shared_ptr<Shared> shared_;
    std::mutex threadMutex_;
    std::unique_ptr<SdBusThread> thread_;
};

}  // namespace kavro::platform
