// Notifications between processes of one user session, by name with a small
// text dictionary: the supervisor asks the desktop application to present its
// window this way. Observers run on a watcher thread and hand their work to
// their own thread. The Linux implementation broadcasts a D-Bus signal on the
// user's session bus (DBusDistributedNotificationCenter).
#pragma once

#include <functional>
#include <map>
#include <string>

#include "base/Observable.h"

namespace kavro::platform {

using NotificationUserInfo = std::map<std::string, std::string>;

class DistributedNotificationCenter {
  public:
    virtual ~DistributedNotificationCenter() = default;
    [[nodiscard]] virtual Subscription addObserver(
        const std::string& name, std::function<void(const NotificationUserInfo&)> observer) = 0;
    // False when the notification could not be sent.
    virtual bool post(const std::string& name, const NotificationUserInfo& userInfo) = 0;
};

}  // namespace kavro::platform
