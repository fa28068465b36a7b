#include "platform/Displays.h"

#include <algorithm>
#include <cmath>

namespace kavro::platform {

namespace {

int64_t roundedHalfAwayFromZero(double value) {
    return static_cast<int64_t>(std::round(value));
}

DisplayGeometry geometryFrom(const DisplayServices& services, uint32_t displayID, int64_t fallbackWidth,
                             int64_t fallbackHeight) {
    DisplayGeometry geometry;
    geometry.displayID = displayID;
    const auto bounds = services.bounds(displayID);
    if (auto mode = services.currentMode(displayID)) {
        geometry.logicalWidth = mode->width;
        geometry.logicalHeight = mode->height;
        geometry.pixelWidth = mode->pixelWidth;
        geometry.pixelHeight = mode->pixelHeight;
    } else {
        geometry.logicalWidth = fallbackWidth > 0 ? fallbackWidth : roundedHalfAwayFromZero(bounds.width);
        geometry.logicalHeight = fallbackHeight > 0 ? fallbackHeight : roundedHalfAwayFromZero(bounds.height);
        geometry.pixelWidth = services.pixelsWide(displayID);
        geometry.pixelHeight = services.pixelsHigh(displayID);
    }
    geometry.logicalWidth = std::max<int64_t>(geometry.logicalWidth, 1);
    geometry.logicalHeight = std::max<int64_t>(geometry.logicalHeight, 1);
    geometry.pixelWidth = std::max(geometry.pixelWidth, geometry.logicalWidth);
    geometry.pixelHeight = std::max(geometry.pixelHeight, geometry.logicalHeight);
    return geometry;
}
}  // namespace

MacDisplayFingerprint currentDisplayFingerprint(const DisplayServices& displays) {
    const auto* services = &displays;
    MacDisplayFingerprint fingerprint;
    const auto ids = services->onlineDisplayList();
    if (!ids || ids->empty()) return fingerprint;
    const uint32_t mainID = services->mainDisplayID();
    for (uint32_t id : *ids) {
        const auto bounds = services->bounds(id);
        const auto geometry = geometryFrom(*services, id, 0, 0);
        fingerprint.displays.push_back({id, roundedHalfAwayFromZero(bounds.x),
                                        roundedHalfAwayFromZero(bounds.y), geometry.pixelWidth,
                                        geometry.pixelHeight, id == mainID});
    }
    std::stable_sort(fingerprint.displays.begin(), fingerprint.displays.end(),
                     [](const auto& a, const auto& b) { return a.id < b.id; });
    return fingerprint;
}

DisplayGeometry displayGeometry(const DisplayServices& displays, uint32_t displayID,
                                int64_t fallbackLogicalWidth, int64_t fallbackLogicalHeight) {
    return geometryFrom(displays, displayID, fallbackLogicalWidth, fallbackLogicalHeight);
}

}  // namespace kavro::platform
