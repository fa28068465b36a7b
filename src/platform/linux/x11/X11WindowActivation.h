// Bringing a window forward on X11 with a launcher's start-up notification,
// as window managers with focus stealing prevention expect: the window's
// _NET_STARTUP_ID names the start-up, _NET_ACTIVE_WINDOW asks as an
// application dated by the id's "_TIME<n>" ending (so the window manager takes
// it as the person's own, recent action and brings the window from another
// workspace), and the launcher's notification is ended ("remove: ID=…"). Each
// call opens its own connection to the display named by DISPLAY; Qt's own
// request is not used, since it waits until a window on another workspace is
// mapped again, which never happens there. Any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kavro::platform {

// False when the display cannot be reached or the request was refused.
bool activateX11Window(uint64_t window, const std::string& startupID);

// A start-up id for a start that no launcher gave one ("kavro-<pid>-<host>_TIME<n>"), dated now by
// the X server named by DISPLAY; empty without one.
std::string newX11StartupID();

// The X server time at the end of an id ("…_TIME<n>"), when it has one.
std::optional<uint32_t> startupIDTime(const std::string& startupID);

}  // namespace kavro::platform
