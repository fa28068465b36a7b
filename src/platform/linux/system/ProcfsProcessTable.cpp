#include "platform/linux/system/ProcfsProcessTable.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "base/CFree.h"
#include "base/FileSystem.h"
#include "base/Socket.h"
#include "base/Text.h"
#include "base/UniqueFd.h"
#include "platform/linux/system/LinuxUserAccounts.h"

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

constexpr int tcpListenState = 0x0A;

std::optional<uint32_t> parseHexWord(std::string_view text) {
    if (text.empty() || text.size() > 8) return std::nullopt;
    uint32_t value = 0;
    for (char c : text) {
        int digit = -1;
        if (c >= '0' && c <= '9') digit = c - '0';
        if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        if (digit < 0) return std::nullopt;
        value = value << 4 | static_cast<uint32_t>(digit);
    }
    return value;
}

std::vector<std::string_view> fieldsOf(std::string_view line) {
    std::vector<std::string_view> fields;
    size_t at = 0;
    while (at < line.size()) {
        while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
        const size_t end = line.find_first_of(" \t", at);
        if (at < line.size())
            fields.push_back(line.substr(at, end == std::string_view::npos ? end : end - at));
        at = end == std::string_view::npos ? line.size() : end;
    }
    return fields;
}

// Whether a table row's address takes connections or datagrams for the IPv4 address.
bool servesAddress(const ProcNetSocket& socket, bool ipv6, uint32_t address) {
    if (!ipv6) return socket.address[0] == address || socket.address[0] == 0;
    const auto& word = socket.address;
    if (word[0] != 0 || word[1] != 0) return false;
    if (word[2] == 0 && word[3] == 0) return true;                            // the IPv6 wildcard, dual-stack
    return word[2] == htonl(0xFFFF) && (word[3] == address || word[3] == 0);  // ::ffff:a.b.c.d
}

// The process with a descriptor on the socket: this one first, then every one we may look into.
std::optional<int32_t> socketOwnerProcess(uint64_t inode) {
    const std::string target = "socket:[" + std::to_string(inode) + "]";
    auto holds = [&target](const std::string& folder) {
        const DirectoryHandle dir(::opendir(folder.c_str()));
        if (!dir) return false;
        char link[64];
        while (dirent* entry = ::readdir(dir.get())) {
            if (entry->d_name[0] == '.') continue;
            const std::string path = folder + "/" + entry->d_name;
            const ssize_t n = ::readlink(path.c_str(), link, sizeof link);
            if (n > 0 && std::string_view(link, static_cast<size_t>(n)) == target) return true;
        }
        return false;
    };
    const int32_t self = ::getpid();
    if (holds(procPath(self, "fd"))) return self;
    const DirectoryHandle proc(::opendir("/proc"));
    if (!proc) return std::nullopt;
    while (dirent* entry = ::readdir(proc.get())) {
        auto pid = parseInt64(entry->d_name);
        if (!pid || *pid <= 0 || *pid > INT32_MAX || *pid == self) continue;
        if (holds(procPath(static_cast<int32_t>(*pid), "fd"))) return static_cast<int32_t>(*pid);
    }
    return std::nullopt;
}

}  // namespace

std::vector<ProcNetSocket> parseProcNetSockets(std::string_view table, bool ipv6) {
    std::vector<ProcNetSocket> sockets;
    bool header = true;
    for (const auto& line : split(table, '\n')) {
        if (std::exchange(header, false)) continue;
        const auto fields = fieldsOf(line);
        // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
        if (fields.size() < 10) continue;
        const std::string_view local = fields[1];
        const size_t colon = local.find(':');
        const size_t words = ipv6 ? 4 : 1;
        if (colon != words * 8) continue;
        ProcNetSocket socket;
        bool valid = true;
        for (size_t i = 0; i < words && valid; ++i) {
            const auto word = parseHexWord(local.substr(i * 8, 8));
            valid = word.has_value();
            if (word) socket.address[i] = *word;
        }
        const auto port = parseHexWord(local.substr(colon + 1));
        const auto state = parseHexWord(fields[3]);
        const auto uid = parseUInt64(fields[7]);
        const auto inode = parseUInt64(fields[9]);
        if (!valid || !port || *port > 0xFFFF || !state || !uid || *uid > UINT32_MAX || !inode) continue;
        socket.port = static_cast<uint16_t>(*port);
        socket.state = static_cast<int>(*state);
        socket.uid = static_cast<uint32_t>(*uid);
        socket.inode = *inode;
        sockets.push_back(socket);
    }
    return sockets;
}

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

std::optional<PortHolder> ProcfsProcessTable::portHolder(PortProtocol protocol,
                                                         const std::string& ipv4Address,
                                                         uint16_t port) const {
    const auto address = parseIPv4(ipv4Address);
    if (!address) return std::nullopt;
    const std::string base = protocol == PortProtocol::tcp ? "/proc/net/tcp" : "/proc/net/udp";
    for (const bool ipv6 : {false, true}) {
        const auto table = readFile(ipv6 ? base + "6" : base, 64u << 20);
        if (!table) continue;
        for (const ProcNetSocket& socket : parseProcNetSockets(*table, ipv6)) {
            if (socket.port != port || !servesAddress(socket, ipv6, address->s_addr)) continue;
            if (protocol == PortProtocol::tcp && socket.state != tcpListenState) continue;
            PortHolder holder;
            holder.uid = socket.uid;
            const auto account = PasswdUserAccounts().byID(socket.uid);
            holder.userName = account ? account->name : std::to_string(socket.uid);
            if (const auto pid = socketOwnerProcess(socket.inode)) holder.process = process(*pid);
            return holder;
        }
    }
    return std::nullopt;
}

}  // namespace kavro::platform
