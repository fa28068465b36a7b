// A comparable picture of the online displays (id, origin, backing pixel size,
// main flag), and the point/pixel geometry of one display. Plain values: the
// platform layer samples them (platform/Displays.h); holders keep copies and
// compare them with ==. The texts are the ones log lines carry.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kavro {

struct MacDisplayFingerprint {
    struct Display {
        uint32_t id = 0;
        int64_t originX = 0;
        int64_t originY = 0;
        int64_t width = 0;  // backing pixels
        int64_t height = 0;
        bool isMain = false;

        // "<id>:<originX>,<originY>:<width>x<height>:<1|0>"
        std::string description() const;
        bool operator==(const Display&) const = default;
    };

    std::vector<Display> displays;  // ascending by id

    bool isEmpty() const { return displays.empty(); }
    // The displays' texts joined with ","; empty without displays.
    std::string description() const;
    bool operator==(const MacDisplayFingerprint&) const = default;
};

struct DisplayGeometry {
    uint32_t displayID = 0;
    int64_t logicalWidth = 1;
    int64_t logicalHeight = 1;
    int64_t pixelWidth = 1;
    int64_t pixelHeight = 1;

    bool operator==(const DisplayGeometry&) const = default;
};

// "id=<id> logical=<w>x<h> backing=<w>x<h> scale=<sx>x<sy> hidpi=<1|0>"
std::string displayGeometryDescription(const DisplayGeometry& geometry);

}  // namespace kavro
