#include "platform/linux/system/LinuxHostNames.h"

#include <limits.h>
#include <unistd.h>

#include "base/FileSystem.h"
#include "base/Paths.h"
#include "base/Text.h"

namespace kavro::platform {

namespace {

// Shell-style value: "double" (backslash escapes), 'single', or bare.
std::string unquoted(std::string_view value) {
    if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') {
        return std::string(value.substr(1, value.size() - 2));
    }
    bool quoted = value.size() >= 2 && value.front() == '"' && value.back() == '"';
    if (quoted) value = value.substr(1, value.size() - 2);
    std::string out;
    for (size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '\\' && i + 1 < value.size()) {
            out += value[++i];
        } else {
            out += value[i];
        }
    }
    return out;
}

}  // namespace

std::string prettyHostNameFromMachineInfo(const std::string& text) {
    std::string found;
    for (const auto& line : split(text, '\n')) {
        std::string entry = trimmed(line);
        if (!startsWith(entry, "PRETTY_HOSTNAME=")) continue;
        found = unquoted(std::string_view(entry).substr(16));  // the last entry wins, as in a shell
    }
    return found;
}

std::string LinuxHostNames::hostName() const {
    char buffer[HOST_NAME_MAX + 1] = {};
    if (gethostname(buffer, sizeof buffer - 1) != 0) return "";
    return buffer;
}

std::string LinuxHostNames::localHostName() const {
    std::string name = hostName();
    return name.substr(0, name.find('.'));
}

std::string LinuxHostNames::computerName() const {
    auto text = readFile(Paths::system("/etc/machine-info"), 64 * 1024);
    return text ? prettyHostNameFromMachineInfo(*text) : "";
}

}  // namespace kavro::platform
