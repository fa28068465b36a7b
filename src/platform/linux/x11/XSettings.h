// The desktop settings that an X settings manager publishes (the XSETTINGS
// protocol: the owner of the selection _XSETTINGS_S<screen> keeps them in its
// window's _XSETTINGS_SETTINGS property), read one at a time. The data comes
// from another client, so every length is checked before it is used. Pure
// parsing plus one query on a connection the caller owns.
#pragma once

#include <X11/Xlib.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace kavro::platform {

// The integer setting of that name in a property's bytes; none when it is
// absent, of another type, or the data is malformed.
std::optional<int32_t> xsettingsInteger(const uint8_t* data, size_t size, std::string_view name);
// The same, asked of the settings manager of the display's default screen;
// none without a manager.
std::optional<int32_t> xsettingsInteger(Display* display, std::string_view name);

}  // namespace kavro::platform
