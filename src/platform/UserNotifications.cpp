#include "platform/UserNotifications.h"

#include <mutex>

#include "platform/linux/FreedesktopNotificationCenter.h"

namespace kavro::platform {

namespace {
std::mutex mutex;
std::shared_ptr<UserNotificationCenter> centerOverride;
}  // namespace

std::shared_ptr<UserNotificationCenter> userNotificationCenter() {
    static const auto system = std::make_shared<FreedesktopNotificationCenter>();
    std::lock_guard lock(mutex);
    return centerOverride ? centerOverride : system;
}

void setUserNotificationCenter(std::shared_ptr<UserNotificationCenter> center) {
    std::lock_guard lock(mutex);
    centerOverride = std::move(center);
}

}  // namespace kavro::platform
