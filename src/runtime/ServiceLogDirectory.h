// Where a service's log belongs and whose it is: the home of the user at the
// console (or of the user who last enabled start-up), its log folder, and that
// home's owner ids. Stateless: every call looks again; nothing is logged.
// Without the user database and the console session (the logger's own first
// guess, before a process's entry configures it) the console step is skipped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "platform/UserAccounts.h"

namespace kavro {

struct ConsoleUserLookup {
    const platform::UserAccounts* accounts = nullptr;
    const platform::ConsoleSessionSource* console = nullptr;
};

std::optional<std::string> consoleUserHomeDirectory(const ConsoleUserLookup& lookup);
std::string serviceLogDirectory(const ConsoleUserLookup& lookup);
std::optional<std::pair<uint32_t, uint32_t>> consoleUserIDs(const ConsoleUserLookup& lookup);

inline constexpr const char* logDirectoryEnvironmentVariable = "KAVRO_LOG_DIRECTORY";
// Regular accounts start here; system and login-screen accounts sit below.
inline constexpr uint32_t lowestConsoleUserID = 1000;

}  // namespace kavro
