#include "platform/ScreenLock.h"

#include <mutex>

#include "platform/linux/LogindScreenLock.h"

namespace kavro::platform {

namespace {
std::mutex mutex;
std::shared_ptr<const ScreenLockState> stateOverride;
}  // namespace

std::shared_ptr<const ScreenLockState> screenLockState() {
    static const auto system = std::make_shared<LogindScreenLockState>();
    std::lock_guard lock(mutex);
    return stateOverride ? stateOverride : system;
}

void setScreenLockState(std::shared_ptr<const ScreenLockState> state) {
    std::lock_guard lock(mutex);
    stateOverride = std::move(state);
}

}  // namespace kavro::platform
