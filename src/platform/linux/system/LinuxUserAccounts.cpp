#include "platform/linux/system/LinuxUserAccounts.h"

#include <dirent.h>
#include <pwd.h>
#include <systemd/sd-login.h>

#include <algorithm>
#include <mutex>

#include "base/CFree.h"
#include "base/FileSystem.h"
#include "base/Text.h"

namespace kavro::platform {

namespace {

UserAccount fromEntry(const passwd& entry) {
    return UserAccount{entry.pw_name ? entry.pw_name : "", entry.pw_uid, entry.pw_gid,
                       entry.pw_dir ? entry.pw_dir : ""};
}

// getpwent walks one process-wide cursor.
std::mutex walkMutex;

std::vector<std::string> nulSeparated(const std::optional<std::string>& text) {
    std::vector<std::string> parts;
    if (!text) return parts;
    size_t start = 0;
    while (start < text->size()) {
        const size_t end = text->find('\0', start);
        parts.push_back(text->substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return parts;
}

// logind's record of the session names the process that leads it.
pid_t sessionLeader(const std::string& session) {
    if (session.find('/') != std::string::npos) return 0;
    const auto text = readFile("/run/systemd/sessions/" + session, 1u << 16);
    if (!text) return 0;
    for (const auto& line : split(*text, '\n')) {
        if (!startsWith(line, "LEADER=")) continue;
        const auto pid = parseUInt64(line.substr(7));
        return pid && *pid < 1u << 22 ? static_cast<pid_t>(*pid) : 0;
    }
    return 0;
}

// The X authority of a session's display: what its leader was given, else the
// file the X server of that display was started with ("-auth <file>").
std::string xAuthorityFor(pid_t leader, const std::string& display) {
    if (leader > 0) {
        for (const auto& entry :
             nulSeparated(readFile("/proc/" + std::to_string(leader) + "/environ", 1u << 20))) {
            if (startsWith(entry, "XAUTHORITY=")) return entry.substr(11);
        }
    }
    const DirectoryHandle proc(::opendir("/proc"));
    if (!proc) return "";
    std::string found;
    while (dirent* entry = ::readdir(proc.get())) {
        if (!parseUInt64(entry->d_name)) continue;
        const auto arguments =
            nulSeparated(readFile(std::string("/proc/") + entry->d_name + "/cmdline", 1u << 16));
        if (std::find(arguments.begin(), arguments.end(), display) == arguments.end()) continue;
        const auto auth = std::find(arguments.begin(), arguments.end(), "-auth");
        if (auth != arguments.end() && auth + 1 != arguments.end()) {
            found = *(auth + 1);
            break;
        }
    }
    return found;
}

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
        out.xauthority = xAuthorityFor(sessionLeader(*session), out.display);
    }
    return out;
}

}  // namespace kavro::platform
