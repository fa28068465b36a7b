// Kept apart from the Qt sources: Xlib's macros (Status, None, …) break Qt's headers.
#include "ui/DesktopDisplay.h"

#include <X11/Xlib.h>

#include <cstdlib>

namespace kavro {

std::optional<std::string> desktopWindowUnavailableReason() {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) {
        return "kavro: no X display (DISPLAY is not set); start it in an X session or under Xvfb, or set "
               "KAVRO_HEADLESS=1 to run without a window";
    }
    Display* connection = XOpenDisplay(display);
    if (!connection) {
        return std::string("kavro: cannot open X display ") + display +
               "; start it in an X session or under Xvfb, or set KAVRO_HEADLESS=1 to run without a window";
    }
    XCloseDisplay(connection);
    return std::nullopt;
}

}  // namespace kavro
