#include "runtime/ServiceLogDirectory.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "base/FileSystem.h"
#include "base/Json.h"
#include "base/Paths.h"
#include "base/Text.h"
#include "platform/UserAccounts.h"

namespace kavro {

namespace {

bool isBelowUsersFolder(const std::string& home) {
    return startsWith(home, Paths::usersDirectory() + "/");
}

std::optional<std::string> consoleOwnerHome(const ConsoleUserLookup& lookup) {
    if (!lookup.accounts || !lookup.console) return std::nullopt;
    auto session = lookup.console->activeSession();
    if (!session || session->sessionClass == "greeter" || session->uid < lowestConsoleUserID)
        return std::nullopt;
    auto account = lookup.accounts->byID(session->uid);
    if (!account || account->name.empty() || account->homeDirectory.empty()) return std::nullopt;
    if (account->name == "loginwindow" || account->name == "root") return std::nullopt;
    if (!isBelowUsersFolder(account->homeDirectory)) return std::nullopt;
    return account->homeDirectory;
}

std::optional<std::string> newestEnabledStartupHome() {
    std::vector<std::string> entries;
    if (DIR* dir = opendir(Paths::usersDirectory().c_str())) {
        while (dirent* entry = readdir(dir)) {
            std::string name = entry->d_name;
            if (name.empty() || name[0] == '.') continue;
            entries.push_back(name);
        }
        closedir(dir);
    }
    std::optional<std::pair<struct timespec, std::string>> kept;
    for (const auto& name : entries) {
        if (name == "Shared" || name == "Guest") continue;
        std::string record =
            joinPath(joinPath(joinPath(Paths::usersDirectory(), name), Paths::startupRelativePath),
                     Paths::startupRecordFileName);
        auto text = readFile(record, 1u << 20);
        if (!text) continue;
        auto json = parseJSON(*text);
        if (!json || !json->is_object()) continue;
        auto enabled = json->find("enabled");
        if (enabled == json->end() || !enabled->is_boolean() || !enabled->get<bool>()) continue;
        auto home = json->find("homeDirectory");
        if (home == json->end() || !home->is_string() || home->get<std::string>().empty()) continue;
        struct stat st {};
        struct timespec modified {};
        if (::lstat(record.c_str(), &st) == 0) {
            modified = st.st_mtim;
        } else {
            modified.tv_sec = INT64_MIN;
        }
        auto earlier = [](const timespec& a, const timespec& b) {
            return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
        };
        if (!kept || earlier(kept->first, modified))
            kept = std::make_pair(modified, home->get<std::string>());
    }
    if (!kept) return std::nullopt;
    return kept->second;
}

}  // namespace

std::optional<std::string> consoleUserHomeDirectory(const ConsoleUserLookup& lookup) {
    std::string ownHome = Paths::homeDirectory();
    if (getuid() != 0 && isBelowUsersFolder(ownHome)) return ownHome;
    if (auto home = consoleOwnerHome(lookup)) return home;
    return newestEnabledStartupHome();
}

std::string serviceLogDirectory(const ConsoleUserLookup& lookup) {
    const char* configured = std::getenv(logDirectoryEnvironmentVariable);
    if (configured && configured[0] != '\0') return configured;
    if (auto home = consoleUserHomeDirectory(lookup)) return Paths::userLogDirectory(*home);
    return Paths::sharedLogDirectory();
}

std::optional<std::pair<uint32_t, uint32_t>> consoleUserIDs(const ConsoleUserLookup& lookup) {
    auto home = consoleUserHomeDirectory(lookup);
    if (!home || !lookup.accounts) return std::nullopt;
    for (const auto& account : lookup.accounts->all()) {
        if (account.homeDirectory.empty()) continue;
        if (account.homeDirectory == *home) return std::make_pair(account.uid, account.gid);
    }
    return std::nullopt;
}

}  // namespace kavro
