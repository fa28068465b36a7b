#include "model/DisplayFingerprint.h"

#include <algorithm>
#include <cstdio>

namespace kavro {

std::string MacDisplayFingerprint::Display::description() const {
    return std::to_string(id) + ":" + std::to_string(originX) + "," + std::to_string(originY) + ":" +
           std::to_string(width) + "x" + std::to_string(height) + ":" + (isMain ? "1" : "0");
}

std::string MacDisplayFingerprint::description() const {
    std::string text;
    for (const auto& display : displays) {
        if (!text.empty()) text += ",";
        text += display.description();
    }
    return text;
}

std::string displayGeometryDescription(const DisplayGeometry& geometry) {
    const double sx = static_cast<double>(geometry.pixelWidth) /
                      static_cast<double>(std::max<int64_t>(geometry.logicalWidth, 1));
    const double sy = static_cast<double>(geometry.pixelHeight) /
                      static_cast<double>(std::max<int64_t>(geometry.logicalHeight, 1));
    char scale[64];
    std::snprintf(scale, sizeof scale, "%.2fx%.2f", sx, sy);
    return "id=" + std::to_string(geometry.displayID) + " logical=" + std::to_string(geometry.logicalWidth) +
           "x" + std::to_string(geometry.logicalHeight) + " backing=" + std::to_string(geometry.pixelWidth) +
           "x" + std::to_string(geometry.pixelHeight) + " scale=" + scale +
           " hidpi=" + (sx > 1.01 || sy > 1.01 ? "1" : "0");
}

}  // namespace kavro
