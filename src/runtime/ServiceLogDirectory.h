// Where a service's log belongs and whose it is: the home of the user at the
// console (or of the user who last enabled start-up), its log folder, and that
// home's owner ids. Stateless: every call looks again; nothing is logged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace kavro {

std::optional<std::string> consoleUserHomeDirectory();
std::string serviceLogDirectory();
std::optional<std::pair<uint32_t, uint32_t>> consoleUserIDs();

inline constexpr const char* logDirectoryEnvironmentVariable = "KAVRO_LOG_DIRECTORY";
// Regular accounts start here; system and login-screen accounts sit below.
inline constexpr uint32_t lowestConsoleUserID = 1000;

}  // namespace kavro
