#include "transfer/files/ReceivedFileDestination.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "base/FileSystem.h"
#include "base/Paths.h"
#include "base/Text.h"

namespace kavro {

std::optional<std::string> xdgDesktopDirectory(const std::string& home, const std::string& configHome) {
    const auto text = readFile(joinPath(configHome, "user-dirs.dirs"), 64 * 1024);
    if (!text) return std::nullopt;
    std::optional<std::string> result;
    for (const auto& rawLine : split(*text, '\n')) {
        const std::string line = trimmed(rawLine);
        if (!startsWith(line, "XDG_DESKTOP_DIR=")) continue;
        std::string value = line.substr(16);
        if (value.size() < 2 || value.front() != '"' || value.back() != '"') continue;
        value = value.substr(1, value.size() - 2);
        if (startsWith(value, "$HOME")) {
            value = home + value.substr(5);
        } else if (!startsWith(value, "/")) {
            continue;
        }
        result = standardizedPath(value);
    }
    return result;
}

bool isWritableDirectory(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && ::access(path.c_str(), W_OK) == 0;
}

std::string incomingFilesFolder(const std::string& home, const std::string& configHome) {
    std::string folder = xdgDesktopDirectory(home, configHome).value_or(joinPath(home, "Desktop"));
    createDirectories(folder);
    if (isWritableDirectory(folder)) return folder;
    const std::string desktop = joinPath(home, "Desktop");
    if (folder != desktop) {
        createDirectories(desktop);
        if (isWritableDirectory(desktop)) return desktop;
    }
    return home;
}

std::string incomingFilesFolder() {
    const std::string home = Paths::homeDirectory();
    const char* configHome = std::getenv("XDG_CONFIG_HOME");
    return incomingFilesFolder(
        home, configHome && configHome[0] == '/' ? std::string(configHome) : joinPath(home, ".config"));
}

}  // namespace kavro
