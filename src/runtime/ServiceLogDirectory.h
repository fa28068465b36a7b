// Where a service's log belongs and whose it is: the home of the user at the
// console (or of the user who last enabled start-up, when the start-up record
// that says so belongs to the user whose home it names), its log folder, and
// that home's owner. Stateless: every call looks again; nothing is logged.
// Without the user database (the logger's own first guess, before a process's
// entry configures it) only the process's own home can be the answer.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "base/UniqueFd.h"
#include "platform/UserAccounts.h"
#include "runtime/LogFileLocation.h"

namespace kavro {

struct ConsoleUserLookup {
    const platform::UserAccounts* accounts = nullptr;
    const platform::ConsoleSessionSource* console = nullptr;
};

struct UserHome {
    std::string directory;
    FileOwner owner;
};

std::optional<UserHome> consoleUserHome(const ConsoleUserLookup& lookup);
std::optional<std::string> consoleUserHomeDirectory(const ConsoleUserLookup& lookup);
std::string serviceLogDirectory(const ConsoleUserLookup& lookup);
// The log file in that folder; a folder named by the environment is the process's own.
LogFileLocation serviceLogFile(const ConsoleUserLookup& lookup);
std::optional<std::pair<uint32_t, uint32_t>> consoleUserIDs(const ConsoleUserLookup& lookup);

struct OpenStartupRecord {
    UniqueFd file;
    struct stat status {};
};
// The start-up record of one entry of the users' folder, reached without following a link and only as a
// regular file: the owner of what was opened is the owner of what is read.
std::optional<OpenStartupRecord> openStartupRecordAt(int usersFd, const std::string& entry);
// Records are small; a larger one is not read.
inline constexpr size_t maximumStartupRecordBytes = 1u << 20;

inline constexpr const char* logDirectoryEnvironmentVariable = "KAVRO_LOG_DIRECTORY";
// Regular accounts start here; system and login-screen accounts sit below.
inline constexpr uint32_t lowestConsoleUserID = 1000;

}  // namespace kavro
