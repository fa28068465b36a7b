#include "platform/linux/system/ProcfsProcessTable.h"

#include <dirent.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/CFree.h"
#include "base/FileSystem.h"
#include "base/Text.h"
#include "base/UniqueFd.h"

#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434
#endif
#ifndef SYS_pidfd_send_signal
#define SYS_pidfd_send_signal 424
#endif

namespace kavro::platform {

namespace {

std::string procPath(int32_t pid, const char* entry) {
    return "/proc/" + std::to_string(pid) + "/" + entry;
}

std::string readExecutableLink(int32_t pid) {
    std::vector<char> buffer(4096);
    std::string link = procPath(pid, "exe");
    ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size() - 1);
    if (n <= 0) return "";
    return executablePathWithoutDeletedMark(std::string(buffer.data(), static_cast<size_t>(n)));
}

// The state letter of /proc/<pid>/stat; the command name in parentheses may hold anything.
char processState(int32_t pid) {
    auto text = readFile(procPath(pid, "stat"), 64 * 1024);
    if (!text) return '\0';
    size_t close = text->rfind(')');
    if (close == std::string::npos || close + 2 >= text->size()) return '\0';
    return (*text)[close + 2];
}

std::optional<uint32_t> realUserID(int32_t pid) {
    auto text = readFile(procPath(pid, "status"), 256 * 1024);
    if (!text) return std::nullopt;
    for (const auto& line : split(*text, '\n')) {
        if (!startsWith(line, "Uid:")) continue;
        std::string fields = trimmed(std::string_view(line).substr(4));
        auto value = parseUInt64(fields.substr(0, fields.find_first_of(" \t")));
        if (value && *value <= UINT32_MAX) return static_cast<uint32_t>(*value);
    }
    return std::nullopt;
}

}  // namespace

std::string executablePathWithoutDeletedMark(std::string path) {
    static const std::string mark = " (deleted)";
    if (endsWith(path, mark)) path.resize(path.size() - mark.size());
    return path;
}

std::optional<std::vector<int32_t>> ProcfsProcessTable::processIDs() const {
    const DirectoryHandle dir(::opendir("/proc"));
    if (!dir) return std::nullopt;
    std::vector<int32_t> ids;
    while (dirent* entry = ::readdir(dir.get())) {
        auto value = parseInt64(entry->d_name);
        if (value && *value > 0 && *value <= INT32_MAX) ids.push_back(static_cast<int32_t>(*value));
    }
    return ids;
}

std::optional<ProcessInfo> ProcfsProcessTable::process(int32_t pid) const {
    if (pid <= 0 || !isAlive(pid)) return std::nullopt;
    auto uid = realUserID(pid);
    if (!uid) return std::nullopt;
    ProcessInfo info;
    info.pid = pid;
    info.uid = *uid;
    info.executablePath = readExecutableLink(pid);
    if (auto cmdline = readFile(procPath(pid, "cmdline"), 1u << 20)) {
        if (!cmdline->empty() && cmdline->back() == '\0') cmdline->pop_back();
        if (!cmdline->empty()) info.arguments = split(*cmdline, '\0');
    }
    return info;
}

bool ProcfsProcessTable::isAlive(int32_t pid) const {
    if (pid <= 0) return false;
    if (::kill(pid, 0) != 0 && errno != EPERM) return false;
    return processState(pid) != 'Z';
}

bool ProcfsProcessTable::signal(int32_t pid, int signalNumber, const std::string& executableName) const {
    if (pid <= 0) return false;
    UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (!pidfd) {
        if (errno != ENOSYS) return false;
        // Kernels before 5.3: check, then signal by id.
        if (lastPathComponent(readExecutableLink(pid)) != executableName) return false;
        return ::kill(pid, signalNumber) == 0;
    }
    // The pidfd pins the process that had the id when it was opened; should that
    // one end and the id be reused before the check, the send fails with ESRCH.
    if (lastPathComponent(readExecutableLink(pid)) != executableName) return false;
    return ::syscall(SYS_pidfd_send_signal, pidfd.get(), signalNumber, nullptr, 0) == 0;
}

ProcfsProcessTable::ProcfsProcessTable(std::function<bool(int32_t)> activate)
    : activate_(std::move(activate)) {}

bool ProcfsProcessTable::activate(int32_t pid) const {
    return pid > 0 && activate_ && activate_(pid);
}

}  // namespace kavro::platform
