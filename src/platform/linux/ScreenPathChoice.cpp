#include "platform/linux/ScreenPathChoice.h"

#include <cstdlib>

namespace kavro::platform {

namespace {

std::string text(const char* value) {
    return value ? value : "";
}

}  // namespace

std::string ScreenPathChoice::description() const {
    return std::string("screen=") + (path == ScreenPath::portal ? "portal" : "x11") + " reason=" + reason;
}

ScreenPathChoice chooseScreenPath(const char* override, const char* sessionType, const char* waylandDisplay) {
    const std::string forced = text(override);
    if (forced == "x11") return {ScreenPath::x11, "KAVRO_SCREEN=x11"};
    if (forced == "portal") return {ScreenPath::portal, "KAVRO_SCREEN=portal"};
    // An override that names neither is reported with the choice made without it.
    const std::string ignored = forced.empty() ? "" : " (KAVRO_SCREEN=" + forced + " ignored)";
    const std::string type = text(sessionType);
    if (type == "wayland") return {ScreenPath::portal, "XDG_SESSION_TYPE=wayland" + ignored};
    if (!text(waylandDisplay).empty()) {
        return {ScreenPath::portal, "WAYLAND_DISPLAY=" + text(waylandDisplay) + ignored};
    }
    return {ScreenPath::x11, "XDG_SESSION_TYPE=" + (type.empty() ? std::string("unset") : type) +
                                 " no-WAYLAND_DISPLAY" + ignored};
}

ScreenPathChoice currentScreenPathChoice() {
    return chooseScreenPath(std::getenv("KAVRO_SCREEN"), std::getenv("XDG_SESSION_TYPE"),
                            std::getenv("WAYLAND_DISPLAY"));
}

}  // namespace kavro::platform
