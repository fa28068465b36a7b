// Whether the desktop application can show its window: an X display must be
// named and reachable. Any thread.
#pragma once

#include <optional>
#include <string>

namespace kavro {

// Why no window can be shown here, in one line for the user; none when one can.
std::optional<std::string> desktopWindowUnavailableReason();

}  // namespace kavro
