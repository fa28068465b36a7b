#include "platform/linux/system/LinuxUserAccounts.h"

#include <pwd.h>
#include <systemd/sd-login.h>

#include <mutex>

#include "base/CFree.h"
#include "base/FileSystem.h"
#include "base/Text.h"
#include "platform/linux/system/LocalXServer.h"

namespace kavro::platform {

namespace {

UserAccount fromEntry(const passwd& entry) {
    return UserAccount{entry.pw_name ? entry.pw_name : "", entry.pw_uid, entry.pw_gid,
                       entry.pw_dir ? entry.pw_dir : ""};
}

// getpwent walks one process-wide cursor.
std::mutex walkMutex;

}  // namespace

pid_t logindSessionLeader(const std::string& session) {
    if (session.empty() || session.find('/') != std::string::npos) return 0;
    const auto text = readFile("/run/systemd/sessions/" + session, 1u << 16);
    if (!text) return 0;
    for (const auto& line : split(*text, '\n')) {
        if (!startsWith(line, "LEADER=")) continue;
        const auto pid = parseUInt64(line.substr(7));
        return pid && *pid < 1u << 22 ? static_cast<pid_t>(*pid) : 0;
    }
    return 0;
}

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
    uid_t uid = 0;
    const auto session = mallocTextFrom([&](char** text) { return sd_seat_get_active("seat0", text, &uid); });
    if (!session) return std::nullopt;
    ConsoleSession out;
    out.uid = uid;
    if (auto sessionClass =
            mallocTextFrom([&](char** text) { return sd_session_get_class(session->c_str(), text); }))
        out.sessionClass = *sessionClass;
    if (auto display =
            mallocTextFrom([&](char** text) { return sd_session_get_display(session->c_str(), text); })) {
        out.display = *display;
        // Only from the session's leader or its display's real server; none (as for a server that
        // asks for none) when neither gives a usable file.
        std::string error;
        if (const auto authority = findXAuthority(out.display, logindSessionLeader(*session), uid, error))
            out.xauthority = authority->path;
    }
    return out;
}

}  // namespace kavro::platform
