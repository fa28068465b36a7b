#include "base/Paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <vector>

#include "base/FileSystem.h"

namespace kavro {

namespace {
std::mutex rootMutex;
std::string rootValue;
}  // namespace

void Paths::setSystemRoot(std::string root) {
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    std::lock_guard lock(rootMutex);
    rootValue = std::move(root);
}

std::string Paths::systemRoot() {
    std::lock_guard lock(rootMutex);
    return rootValue;
}

std::string Paths::system(const std::string& absolutePath) {
    std::string root = systemRoot();
    return root.empty() ? absolutePath : root + absolutePath;
}

std::string Paths::homeDirectory() {
    const char* home = std::getenv("HOME");
    if (home && home[0] == '/') return home;
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* result = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &result) == 0 && result &&
        result->pw_dir) {
        return result->pw_dir;
    }
    return "/";
}

std::string Paths::userName() {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* result = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &result) == 0 && result &&
        result->pw_name && result->pw_name[0] != '\0') {
        return result->pw_name;
    }
    for (const char* variable : {"USER", "LOGNAME"}) {
        if (const char* value = std::getenv(variable); value && value[0]) return value;
    }
    return std::to_string(getuid());
}

std::string Paths::startupDirectory(const std::string& home) {
    return joinPath(home, startupRelativePath);
}
std::string Paths::userLogDirectory(const std::string& home) {
    return joinPath(home, logRelativePath);
}
std::string Paths::userStateDirectory(const std::string& home) {
    return joinPath(home, ".local/state/Kavro");
}
std::string Paths::userDefaultsFile(const std::string& home) {
    return joinPath(home, ".config/Kavro/defaults.json");
}
std::string Paths::userServiceDirectory(const std::string& home) {
    return joinPath(home, userServiceRelativePath);
}

std::string Paths::sharedLogDirectory() {
    return system("/var/log/kavro");
}
std::string Paths::stateDirectory() {
    return system("/var/lib/kavro");
}
std::string Paths::sharedDirectory() {
    return joinPath(stateDirectory(), "shared");
}
std::string Paths::systemServiceDirectory() {
    return system("/etc/systemd/system");
}
std::string Paths::systemUserServiceDirectory() {
    return system("/etc/systemd/user");
}

std::string Paths::executablePath() {
    std::vector<char> buffer(4096);
    ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
    if (n <= 0) return "";
    return std::string(buffer.data(), static_cast<size_t>(n));
}

}  // namespace kavro
