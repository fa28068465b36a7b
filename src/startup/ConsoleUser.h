// The user in front of the machine's screen as the background roles see it:
// the session at the console of seat 0 (with the X display and authority of
// a graphical one) and the user it belongs to. The login screen (a greeter
// session) and an empty console read as the user "loginwindow" with uid 0.
// Every call asks the system again; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/PlatformServices.h"
#include "runtime/ServedUser.h"

namespace kavro {

struct ConsoleUserSnapshot {
    std::string username;
    uint32_t uid = 0;
    uint32_t gid = 0;

    bool operator==(const ConsoleUserSnapshot&) const = default;
};

// The name "loginwindow" or uid 0.
bool isAtLoginWindow(const ConsoleUserSnapshot& snapshot);
// A person's session: a regular account's uid and none of the system names.
bool isGraphicalUser(const ConsoleUserSnapshot& snapshot);

// The console session. KAVRO_CONSOLE_SESSION="<uid>:<class>" stands in for
// logind where a test runs a role as a real process (the session's display
// and X authority are then the process's own DISPLAY and XAUTHORITY);
// nothing else sets it.
std::optional<platform::ConsoleSession> currentConsoleSession(const platform::PlatformServices& platform);
// The user of a "user" session at the console, else "loginwindow" 0 0.
ConsoleUserSnapshot currentConsoleUser(const platform::PlatformServices& platform);

// The platform's user database and console, as the served-user rules read them.
ConsoleUserLookup consoleUserLookup(const platform::PlatformServices& platform);

inline constexpr const char* loginWindowUserName = "loginwindow";
inline constexpr const char* consoleSessionVariable = "KAVRO_CONSOLE_SESSION";

}  // namespace kavro
