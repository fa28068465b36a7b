#include "runtime/ServiceLogDirectory.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "base/CFree.h"
#include "base/FileSystem.h"
#include "base/Json.h"
#include "base/Paths.h"
#include "base/Text.h"
#include "platform/UserAccounts.h"

namespace kavro {

namespace {

const char* configuredLogDirectory() {
    const char* configured = std::getenv(logDirectoryEnvironmentVariable);
    return configured && configured[0] != '\0' ? configured : nullptr;
}

bool isBelowUsersFolder(const std::string& home) {
    return startsWith(home, Paths::usersDirectory() + "/");
}

std::optional<UserHome> consoleOwnerHome(const ConsoleUserLookup& lookup) {
    if (!lookup.accounts || !lookup.console) return std::nullopt;
    auto session = lookup.console->activeSession();
    if (!session || session->sessionClass == "greeter" || session->uid < lowestConsoleUserID)
        return std::nullopt;
    auto account = lookup.accounts->byID(session->uid);
    if (!account || account->name.empty() || account->homeDirectory.empty()) return std::nullopt;
    if (account->name == "loginwindow" || account->name == "root") return std::nullopt;
    if (!isBelowUsersFolder(account->homeDirectory)) return std::nullopt;
    return UserHome{account->homeDirectory, {account->uid, account->gid}};
}

struct StartupRecordHome {
    struct timespec modified {};
    UserHome home;
};

// A record speaks only for its own owner: the home it names must be that owner's.
std::optional<StartupRecordHome> enabledRecordHome(const platform::UserAccounts& accounts, int usersFd,
                                                   const std::string& entry) {
    auto record = openStartupRecordAt(usersFd, entry);
    if (!record) return std::nullopt;
    auto text = readOpenFile(record->file.get(), maximumStartupRecordBytes);
    if (!text) return std::nullopt;
    auto json = parseJSON(*text);
    if (!json || !json->is_object()) return std::nullopt;
    auto enabled = json->find("enabled");
    if (enabled == json->end() || !enabled->is_boolean() || !enabled->get<bool>()) return std::nullopt;
    auto named = json->find("homeDirectory");
    if (named == json->end() || !named->is_string() || named->get<std::string>().empty()) return std::nullopt;
    auto owner = accounts.byID(record->status.st_uid);
    if (!owner || owner->homeDirectory != named->get<std::string>()) return std::nullopt;
    return StartupRecordHome{record->status.st_mtim,
                             UserHome{owner->homeDirectory, {owner->uid, owner->gid}}};
}

std::optional<UserHome> newestEnabledStartupHome(const ConsoleUserLookup& lookup) {
    if (!lookup.accounts) return std::nullopt;
    UniqueFd users(::open(Paths::usersDirectory().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!users) return std::nullopt;
    std::vector<std::string> entries;
    if (const DirectoryHandle dir{::fdopendir(::fcntl(users.get(), F_DUPFD_CLOEXEC, 0))}) {
        while (dirent* entry = ::readdir(dir.get())) {
            std::string name = entry->d_name;
            if (name.empty() || name[0] == '.') continue;
            entries.push_back(name);
        }
    }
    auto earlier = [](const timespec& a, const timespec& b) {
        return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
    };
    std::optional<StartupRecordHome> kept;
    for (const auto& name : entries) {
        if (name == "Shared" || name == "Guest") continue;
        auto record = enabledRecordHome(*lookup.accounts, users.get(), name);
        if (record && (!kept || earlier(kept->modified, record->modified))) kept = std::move(record);
    }
    if (!kept) return std::nullopt;
    return kept->home;
}

}  // namespace

std::optional<OpenStartupRecord> openStartupRecordAt(int usersFd, const std::string& entry) {
    UniqueFd home(::openat(usersFd, entry.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!home) return std::nullopt;
    UniqueFd folder = openRelativeDirectoryNoFollow(home.get(), Paths::startupRelativePath);
    if (!folder) return std::nullopt;
    // Not blocking: a pipe in the record's place must not hold the walk.
    OpenStartupRecord record{UniqueFd(::openat(folder.get(), Paths::startupRecordFileName,
                                               O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC))};
    if (!record.file || ::fstat(record.file.get(), &record.status) != 0 || !S_ISREG(record.status.st_mode))
        return std::nullopt;
    return record;
}

std::optional<UserHome> consoleUserHome(const ConsoleUserLookup& lookup) {
    std::string ownHome = Paths::homeDirectory();
    if (getuid() != 0 && isBelowUsersFolder(ownHome))
        return UserHome{ownHome, {static_cast<uint32_t>(::getuid()), static_cast<uint32_t>(::getgid())}};
    if (auto home = consoleOwnerHome(lookup)) return home;
    return newestEnabledStartupHome(lookup);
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
