#include "runtime/ServiceLogDirectory.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "base/FileSystem.h"
#include "base/Paths.h"

namespace kavro {

namespace {

const char* configuredLogDirectory() {
    const char* configured = std::getenv(logDirectoryEnvironmentVariable);
    return configured && configured[0] != '\0' ? configured : nullptr;
}

// A home of its own that a process can keep a log in (not "/" of an account without one).
bool isOwnUsableHome(const std::string& home) {
    struct stat st {};
    return home.size() > 1 && home[0] == '/' && ::stat(home.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::optional<UserHome> consoleUserHome(const ConsoleUserLookup& lookup) {
    std::string ownHome = Paths::homeDirectory();
    if (getuid() != 0 && isOwnUsableHome(ownHome))
        return UserHome{ownHome, {static_cast<uint32_t>(::getuid()), static_cast<uint32_t>(::getgid())}};
    if (auto account = servedUserAccount(lookup))
        return UserHome{account->homeDirectory, {account->uid, account->gid}};
    return std::nullopt;
}

std::optional<std::string> consoleUserHomeDirectory(const ConsoleUserLookup& lookup) {
    auto home = consoleUserHome(lookup);
    if (!home) return std::nullopt;
    return home->directory;
}

std::string serviceLogDirectory(const ConsoleUserLookup& lookup) {
    if (const char* configured = configuredLogDirectory()) return configured;
    return serviceLogFile(lookup).folderPath();
}

LogFileLocation serviceLogFile(const ConsoleUserLookup& lookup) {
    if (const char* configured = configuredLogDirectory())
        return LogFileLocation::atPath(joinPath(configured, Paths::logFileName));
    if (auto home = consoleUserHome(lookup)) return LogFileLocation::inHome(home->directory, home->owner);
    return LogFileLocation::shared();
}

std::optional<std::pair<uint32_t, uint32_t>> consoleUserIDs(const ConsoleUserLookup& lookup) {
    auto home = consoleUserHome(lookup);
    if (!home) return std::nullopt;
    return std::make_pair(home->owner.uid, home->owner.gid);
}

}  // namespace kavro
