// How the desktop knows the application: the id of its desktop entry (the
// installed "<id>.desktop", which also names the running application on the
// session bus) and the name of its artwork in the icon theme. packaging/
// installs both under these names.
#pragma once

namespace kavro::platform {

inline constexpr const char* desktopEntryID = "com.brenlow.Kavro";
inline constexpr const char* applicationIconName = "kavro";

}  // namespace kavro::platform
