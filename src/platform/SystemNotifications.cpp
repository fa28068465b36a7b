#include "platform/SystemNotifications.h"

#include <mutex>

#include "platform/linux/LinuxSystemNotificationCenter.h"

namespace kavro::platform {

namespace {
std::mutex mutex;
std::shared_ptr<SystemNotificationCenter> centerOverride;
}  // namespace

std::shared_ptr<SystemNotificationCenter> systemNotificationCenter() {
    static const auto system = std::make_shared<LinuxSystemNotificationCenter>();
    std::lock_guard lock(mutex);
    return centerOverride ? centerOverride : system;
}

void setSystemNotificationCenter(std::shared_ptr<SystemNotificationCenter> center) {
    std::lock_guard lock(mutex);
    centerOverride = std::move(center);
}

}  // namespace kavro::platform
