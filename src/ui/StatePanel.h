// The state panel's content as values: every element from top to bottom
// (title, gaps, section headers, dividers, value lines with their label,
// value text and tone), and the card's size for a container. Labels are fixed
// and do not follow the language setting. Pure; any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "model/RuntimeSnapshot.h"
#include "model/ServiceStatus.h"
#include "model/VideoRenderMode.h"
#include "model/VideoViewportSnapshot.h"
#include "ui/UIPalette.h"

namespace kavro {

enum class StatePanelTone { good = 0, warning = 1, error = 2, muted = 3, neutral = 4, dark = 5 };

RGBComponents toneColour(StatePanelTone tone);

struct StatePanelElement {
    enum class Kind { title, gap, section, divider, row };

    Kind kind = Kind::row;
    std::string label;
    // The title's and section header's text, or a row's value.
    std::string value;
    StatePanelTone tone = StatePanelTone::neutral;

    bool operator==(const StatePanelElement&) const = default;
};

// What one drawing of the panel reads.
struct StatePanelInputs {
    RuntimeSnapshot snapshot;
    KAVROSessionServerStatus sessionServer;
    KAVROUSBServerStatus usbServer;
    VideoViewportSnapshot viewport;
    VideoRenderMode renderMode = VideoRenderMode::stretchFill;
    // "1920x1080" of the window's screen, or "-".
    std::string localResolution = "-";
    // False on a Wayland desktop: the virtual screen cannot run.
    bool desktopPointerReachable = true;
};

std::vector<StatePanelElement> statePanelElements(const StatePanelInputs& inputs);

// The card's width in a container this wide, and its height limit in one this tall.
double statePanelCardWidth(double containerWidth);
double statePanelMaximumHeight(double containerHeight);

// bytes / 1000 in KB and up (the first `unitCount` of KB … EB), with 0, 1, 2, 2 … decimals,
// trailing zeros dropped.
std::string scaledByteCountText(uint64_t bytes, size_t unitCount);
// A byte count as the file-size style shows it: decimal units KB to TB, the
// unit's digits adaptive (KB none, MB one, GB and TB two), trailing zeros dropped.
std::string fileByteCountText(uint64_t bytes);

// The height of each element kind, and the card's inner margins.
inline constexpr double statePanelRowHeight = 18;
inline constexpr double statePanelGapHeight = 2;
inline constexpr double statePanelDividerHeight = 3;  // 1 of line and 1 of margin on each side
inline constexpr double statePanelLabelWidth = 96;
inline constexpr double statePanelHorizontalMargin = 10;
inline constexpr double statePanelVerticalMargin = 4;
inline constexpr double statePanelOuterMargin = 8;

}  // namespace kavro
