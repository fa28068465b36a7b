// Reads a region of the X screen as a person sees it (the root window, with
// every window and popup on it), and clicks on it with xdotool. Kept free of
// Qt so that Xlib's macros stay out of the Qt sources.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kavro::test {

struct ScreenRegion {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgb;  // three bytes a pixel, rows top to bottom

    std::array<int, 3> pixel(int px, int py) const {
        const size_t at = (static_cast<size_t>(py) * width + px) * 3;
        return {rgb[at], rgb[at + 1], rgb[at + 2]};
    }
};

// The display is ":N", or empty for $DISPLAY.

// The region of the display's default screen; none when it cannot be read.
std::optional<ScreenRegion> grabScreenRegion(int x, int y, int width, int height,
                                             const std::string& display = {});
// The most pixels in one row of the region that are strongly blue (the fill of
// a progress bar in the highlight colour), counting columns from..to-1 only.
int mostBluePixelsInARow(const ScreenRegion& region, int fromColumn, int toColumn);
// Moves the pointer there and clicks the left button (xdotool); false when that failed.
bool clickAt(int x, int y, const std::string& display = {});
bool movePointerTo(int x, int y, const std::string& display = {});
// xdotool with these arguments; its standard output when it succeeded.
std::optional<std::string> xdotool(const std::vector<std::string>& arguments,
                                   const std::string& display = {});

}  // namespace kavro::test
