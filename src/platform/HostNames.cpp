#include "platform/HostNames.h"

#include <mutex>

#include "platform/linux/LinuxHostNames.h"

namespace kavro::platform {

namespace {
std::mutex mutex;
std::shared_ptr<const HostNameSource> sourceOverride;
}  // namespace

const HostNameSource& hostNameSource() {
    static const LinuxHostNames system;
    std::lock_guard lock(mutex);
    return sourceOverride ? *sourceOverride : system;
}

void setHostNameSource(std::shared_ptr<const HostNameSource> source) {
    std::lock_guard lock(mutex);
    sourceOverride = std::move(source);
}

}  // namespace kavro::platform
