#include "ui/ScreenGrab.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>

#include "base/ProcessRunner.h"

namespace kavro::test {

std::optional<ScreenRegion> grabScreenRegion(int x, int y, int width, int height, const std::string& name) {
    Display* display = XOpenDisplay(name.empty() ? nullptr : name.c_str());
    if (!display) return std::nullopt;
    XImage* image = XGetImage(display, DefaultRootWindow(display), x, y, static_cast<unsigned>(width),
                              static_cast<unsigned>(height), AllPlanes, ZPixmap);
    std::optional<ScreenRegion> region;
    if (image) {
        region = ScreenRegion{x, y, width, height, {}};
        region->rgb.resize(static_cast<size_t>(width) * height * 3);
        for (int row = 0; row < height; ++row) {
            for (int column = 0; column < width; ++column) {
                const unsigned long value = XGetPixel(image, column, row);
                uint8_t* out = &region->rgb[(static_cast<size_t>(row) * width + column) * 3];
                out[0] = static_cast<uint8_t>((value & image->red_mask) >> 16);
                out[1] = static_cast<uint8_t>((value & image->green_mask) >> 8);
                out[2] = static_cast<uint8_t>(value & image->blue_mask);
            }
        }
        XDestroyImage(image);
    }
    XCloseDisplay(display);
    return region;
}

std::optional<std::string> xdotool(const std::vector<std::string>& arguments, const std::string& display) {
    std::vector<std::string> command = {"xdotool"};
    if (!display.empty()) command = {"env", "DISPLAY=" + display, "xdotool"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    const ProcessResult result = runProcess(command);
    if (!result.succeeded()) return std::nullopt;
    return result.standardOutput;
}

// Without --sync, which waits for a motion that never comes when the pointer is there already;
// the server handles the motion before anything sent after it.
bool movePointerTo(int x, int y, const std::string& display) {
    return xdotool({"mousemove", std::to_string(x), std::to_string(y)}, display).has_value();
}

int mostBluePixelsInARow(const ScreenRegion& region, int fromColumn, int toColumn) {
    int most = 0;
    for (int row = 0; row < region.height; ++row) {
        int count = 0;
        for (int column = std::max(fromColumn, 0); column < std::min(toColumn, region.width); ++column) {
            const auto p = region.pixel(column, row);
            count += p[2] > p[0] + 60 && p[2] > 120;
        }
        most = std::max(most, count);
    }
    return most;
}

bool clickAt(int x, int y, const std::string& display) {
    return xdotool({"mousemove", std::to_string(x), std::to_string(y), "click", "1"}, display).has_value();
}

}  // namespace kavro::test
