#include "platform/linux/ScreenPathChoice.h"

#include <cstdlib>

#include "base/EnvironmentChoice.h"

namespace kavro::platform {

std::string ScreenPathChoice::description() const {
    return std::string("screen=") + (path == ScreenPath::portal ? "portal" : "x11") + " reason=" + reason;
}

ScreenPathChoice chooseScreenPath(const char* override, const char* sessionType, const char* waylandDisplay) {
    const std::string type = environmentText(sessionType);
    const std::string wayland = environmentText(waylandDisplay);
    auto choice = chooseFromEnvironment<ScreenPath>(
        "KAVRO_SCREEN", override, {{"x11", ScreenPath::x11}, {"portal", ScreenPath::portal}},
        {{type == "wayland", {ScreenPath::portal, "XDG_SESSION_TYPE=wayland"}},
         {!wayland.empty(), {ScreenPath::portal, "WAYLAND_DISPLAY=" + wayland}}},
        {ScreenPath::x11,
         "XDG_SESSION_TYPE=" + (type.empty() ? std::string("unset") : type) + " no-WAYLAND_DISPLAY"});
    return {choice.value, std::move(choice.reason)};
}

bool isWaylandSession(const char* sessionType, const char* waylandDisplay) {
    return chooseScreenPath(nullptr, sessionType, waylandDisplay).path == ScreenPath::portal;
}

bool currentSessionIsWayland() {
    return isWaylandSession(std::getenv("XDG_SESSION_TYPE"), std::getenv("WAYLAND_DISPLAY"));
}

ScreenPathChoice currentScreenPathChoice() {
    return chooseScreenPath(std::getenv("KAVRO_SCREEN"), std::getenv("XDG_SESSION_TYPE"),
                            std::getenv("WAYLAND_DISPLAY"));
}

}  // namespace kavro::platform
