// Which adapters reach this desktop's screen and input: a Wayland session
// (XDG_SESSION_TYPE=wayland, or WAYLAND_DISPLAY set) takes the portal and
// PipeWire, anything else X11. KAVRO_SCREEN ("x11" or "portal") overrides the
// choice. The choice carries its reason for the log. Pure.
#pragma once

#include <string>

namespace kavro::platform {

enum class ScreenPath { x11, portal };

struct ScreenPathChoice {
    ScreenPath path = ScreenPath::x11;
    std::string reason;
    // "screen=<x11|portal> reason=<reason>".
    std::string description() const;
};

// Null arguments are unset variables.
ScreenPathChoice chooseScreenPath(const char* override, const char* sessionType, const char* waylandDisplay);
// From this process's environment.
ScreenPathChoice currentScreenPathChoice();
// A Wayland session (XDG_SESSION_TYPE=wayland, or WAYLAND_DISPLAY set), whatever KAVRO_SCREEN
// chooses: its X server, where it has one, is XWayland, not the session's display server.
bool isWaylandSession(const char* sessionType, const char* waylandDisplay);
bool currentSessionIsWayland();

}  // namespace kavro::platform
