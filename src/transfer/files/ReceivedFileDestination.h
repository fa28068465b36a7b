// Where files go that arrive without a folder of their own (a paste, an offer
// without a usable target): the user's desktop folder as the XDG user-dirs
// file names it, else ~/Desktop, else the home folder. Linux desktops have no
// common way to ask for the folder of the front file-manager window, so that
// step has no counterpart here. Plain synchronous functions without state.
#pragma once

#include <optional>
#include <string>

namespace kavro {

// For this process's user ($HOME, $XDG_CONFIG_HOME).
std::string incomingFilesFolder();
std::string incomingFilesFolder(const std::string& home, const std::string& configHome);
// XDG_DESKTOP_DIR of "<configHome>/user-dirs.dirs" ("$HOME/..." or an absolute path).
std::optional<std::string> xdgDesktopDirectory(const std::string& home, const std::string& configHome);
bool isWritableDirectory(const std::string& path);

}  // namespace kavro
