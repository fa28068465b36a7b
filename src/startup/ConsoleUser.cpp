#include "startup/ConsoleUser.h"

#include <cstdlib>

#include "base/Text.h"
#include "runtime/ServiceLogDirectory.h"

namespace kavro {

bool isAtLoginWindow(const ConsoleUserSnapshot& snapshot) {
    return snapshot.username == loginWindowUserName || snapshot.uid == 0;
}

bool isGraphicalUser(const ConsoleUserSnapshot& snapshot) {
    return snapshot.uid >= lowestConsoleUserID && snapshot.username != loginWindowUserName &&
           snapshot.username != "root" && snapshot.username != "_mbsetupuser";
}

ConsoleUserLookup consoleUserLookup(const platform::PlatformServices& platform) {
    return {platform.userAccounts.get(), platform.consoleSession.get()};
}

std::optional<platform::ConsoleSession> currentConsoleSession(const platform::PlatformServices& platform) {
    if (const char* configured = std::getenv(consoleSessionVariable)) {
        const auto parts = split(configured, ':');
        if (parts.size() != 2) return std::nullopt;
        const auto uid = parseUInt64(parts[0]);
        if (!uid || *uid > UINT32_MAX) return std::nullopt;
        platform::ConsoleSession session;
        session.uid = static_cast<uint32_t>(*uid);
        session.sessionClass = parts[1];
        if (const char* display = std::getenv("DISPLAY")) session.display = display;
        if (const char* authority = std::getenv("XAUTHORITY")) session.xauthority = authority;
        return session;
    }
    return platform.consoleSession->activeSession();
}

ConsoleUserSnapshot currentConsoleUser(const platform::PlatformServices& platform) {
    const auto session = currentConsoleSession(platform);
    if (!session || session->sessionClass != "user") return {loginWindowUserName, 0, 0};
    const auto account = platform.userAccounts->byID(session->uid);
    if (!account) return {std::to_string(session->uid), session->uid, session->uid};
    return {account->name, account->uid, account->gid};
}

}  // namespace kavro
