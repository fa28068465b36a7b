// Which window system the desktop application's window speaks, and whether it
// can show its window at all: a Wayland session (WAYLAND_DISPLAY set) gets a
// native Wayland window, any other session with DISPLAY an X11 one;
// KAVRO_WINDOW ("x11" or "wayland") forces one. The choice carries its reason
// for the log. Any thread.
#pragma once

#include <optional>
#include <string>

namespace kavro {

enum class WindowSystem { x11, wayland };

struct WindowSystemChoice {
    // None: neither display is named.
    std::optional<WindowSystem> system;
    std::string reason;
    // "window=<x11|wayland> reason=<reason>".
    std::string description() const;
    // Qt's platform plugin for the choice ("xcb" or "wayland").
    const char* qtPlatform() const;
};

// Null arguments are unset variables. Pure.
WindowSystemChoice chooseWindowSystem(const char* override, const char* waylandDisplay,
                                      const char* x11Display);
// From this process's environment.
WindowSystemChoice currentWindowSystemChoice();

// Why no window can be shown here, in one line for the user; none when one can.
std::optional<std::string> desktopWindowUnavailableReason();

}  // namespace kavro
