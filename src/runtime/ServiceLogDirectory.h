// Where a service's log belongs and whose it is: the process's own home for
// a user's process; for root, the home of the account the root roles serve
// (see ServedUser.h), its log folder, and that account's ids. Stateless:
// every call looks again; nothing is logged. Without the user database (the
// logger's own first guess, before a process's entry configures it) only the
// process's own home can be the answer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "runtime/LogFileLocation.h"
#include "runtime/ServedUser.h"

namespace kavro {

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

inline constexpr const char* logDirectoryEnvironmentVariable = "KAVRO_LOG_DIRECTORY";

}  // namespace kavro
