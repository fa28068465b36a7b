#include "platform/linux/LinuxUserAccounts.h"

#include <pwd.h>
#include <systemd/sd-login.h>

#include <cstdlib>
#include <mutex>

namespace kavro::platform {

namespace {

UserAccount fromEntry(const passwd& entry) {
    return UserAccount{entry.pw_name ? entry.pw_name : "", entry.pw_uid, entry.pw_gid,
                       entry.pw_dir ? entry.pw_dir : ""};
}

// getpwent walks one process-wide cursor.
std::mutex walkMutex;

}  // namespace

std::optional<UserAccount> PasswdUserAccounts::byID(uint32_t uid) const {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* result = nullptr;
    if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &result) != 0 || !result) return std::nullopt;
    return fromEntry(entry);
}

std::optional<UserAccount> PasswdUserAccounts::byName(const std::string& name) const {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* result = nullptr;
    if (getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &result) != 0 || !result)
        return std::nullopt;
    return fromEntry(entry);
}

std::vector<UserAccount> PasswdUserAccounts::all() const {
    std::lock_guard lock(walkMutex);
    std::vector<UserAccount> out;
    setpwent();
    while (passwd* entry = getpwent()) out.push_back(fromEntry(*entry));
    endpwent();
    return out;
}

std::optional<ConsoleSession> LogindConsoleSessionSource::activeSession() const {
    char* session = nullptr;
    uid_t uid = 0;
    if (sd_seat_get_active("seat0", &session, &uid) < 0 || !session) return std::nullopt;
    ConsoleSession out;
    out.uid = uid;
    char* sessionClass = nullptr;
    if (sd_session_get_class(session, &sessionClass) >= 0 && sessionClass) {
        out.sessionClass = sessionClass;
        std::free(sessionClass);
    }
    std::free(session);
    return out;
}

}  // namespace kavro::platform
