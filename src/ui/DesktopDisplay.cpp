// Kept apart from the Qt sources: Xlib's macros (Status, None, …) break Qt's headers.
#include "ui/DesktopDisplay.h"

#include <cstdlib>

#include "platform/linux/x11/X11Connection.h"

namespace kavro {

std::optional<std::string> desktopWindowUnavailableReason() {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) {
        return "kavro: no X display (DISPLAY is not set); start it in an X session or under Xvfb, or set "
               "KAVRO_HEADLESS=1 to run without a window";
    }
    std::string error;
    if (!platform::X11Connection::open(error)) {
        return std::string("kavro: cannot open X display ") + display +
               "; start it in an X session or under Xvfb, or set KAVRO_HEADLESS=1 to run without a window";
    }
    return std::nullopt;
}

}  // namespace kavro
