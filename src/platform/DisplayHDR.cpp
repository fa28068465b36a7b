#include "platform/DisplayHDR.h"

#include <cstdio>

namespace kavro::platform {

std::string DisplayHDRProbe::description() const {
    char numbers[96];
    std::snprintf(numbers, sizeof numbers, "current_edr=%.3f potential_edr=%.3f", currentEDR, potentialEDR);
    return "display=" + std::to_string(displayID) + " edr_active=" + (currentEDR > 1.01 ? "1" : "0") + " " +
           numbers + " itur2100=" + (usesITUR2100 ? "1" : "0") + " colorspace=" + colorSpaceName;
}

}  // namespace kavro::platform
