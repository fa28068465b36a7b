#include "platform/PermissionProbes.h"

#include <mutex>

#include "platform/linux/X11PermissionProbes.h"

namespace kavro::platform {

namespace {
std::mutex probesMutex;
std::shared_ptr<const PermissionProbes> installedProbes;
}  // namespace

std::shared_ptr<const PermissionProbes> permissionProbes() {
    std::lock_guard lock(probesMutex);
    if (!installedProbes) installedProbes = std::make_shared<X11PermissionProbes>();
    return installedProbes;
}

void setPermissionProbes(std::shared_ptr<const PermissionProbes> probes) {
    std::lock_guard lock(probesMutex);
    installedProbes = std::move(probes);
}

}  // namespace kavro::platform
