#include "platform/DisplayHDR.h"

#include <cstdio>
#include <mutex>

#include "platform/linux/LinuxDisplayHDR.h"

namespace kavro::platform {

namespace {
std::mutex mutex;
std::shared_ptr<DisplayHDRServices> servicesOverride;
}  // namespace

std::string DisplayHDRProbe::description() const {
    char numbers[96];
    std::snprintf(numbers, sizeof numbers, "current_edr=%.3f potential_edr=%.3f", currentEDR, potentialEDR);
    return "display=" + std::to_string(displayID) + " edr_active=" + (currentEDR > 1.01 ? "1" : "0") + " " +
           numbers + " itur2100=" + (usesITUR2100 ? "1" : "0") + " colorspace=" + colorSpaceName;
}

std::shared_ptr<DisplayHDRServices> displayHDRServices() {
    static const auto system = std::make_shared<LinuxDisplayHDRServices>();
    std::lock_guard lock(mutex);
    return servicesOverride ? servicesOverride : system;
}

void setDisplayHDRServices(std::shared_ptr<DisplayHDRServices> services) {
    std::lock_guard lock(mutex);
    servicesOverride = std::move(services);
}

}  // namespace kavro::platform
