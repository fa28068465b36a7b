#include "platform/linux/system/LocalXServer.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/CFree.h"
#include "base/FileSystem.h"
#include "base/Text.h"

namespace kavro::platform {

namespace {

constexpr const char* cookieName = "MIT-MAGIC-COOKIE-1";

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

std::string processFile(pid_t pid, const char* name) {
    return "/proc/" + std::to_string(pid) + "/" + name;
}

std::string authorityArgument(pid_t pid) {
    const auto arguments = nulSeparated(readFile(processFile(pid, "cmdline"), 1u << 20));
    std::string path;
    for (size_t i = 0; i + 1 < arguments.size(); ++i) {
        if (arguments[i] == "-auth") path = arguments[i + 1];
    }
    return path;
}

bool isTrusted(uid_t uid, std::optional<uid_t> trustedUID) {
    return uid == 0 || (trustedUID && uid == *trustedUID);
}

std::string accountText(std::optional<uid_t> trustedUID) {
    return trustedUID ? "root or uid " + std::to_string(*trustedUID) : "root";
}

}  // namespace

std::optional<int> displayNumberOf(const std::string& display) {
    if (display.size() < 2 || display[0] != ':') return std::nullopt;
    const size_t dot = display.find('.');
    const std::string digits = display.substr(1, dot == std::string::npos ? std::string::npos : dot - 1);
    if (digits.empty() || digits.size() > 5) return std::nullopt;
    int number = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        number = number * 10 + (c - '0');
    }
    return number;
}

std::string displaySocketPath(int displayNumber) {
    return "/tmp/.X11-unix/X" + std::to_string(displayNumber);
}

std::optional<int> checkXServerSocket(const std::string& display, std::optional<uid_t> trustedUID,
                                      std::string& error) {
    const auto number = displayNumberOf(display);
    if (!number) {
        error = "display " + display + " is not a local X display";
        return std::nullopt;
    }
    const std::string path = displaySocketPath(*number);
    struct stat folder {};
    struct stat file {};
    if (::lstat(parentPath(path).c_str(), &folder) != 0 || ::lstat(path.c_str(), &file) != 0) {
        error =
            "no X server listens for display " + display + " (" + path + ": " + std::strerror(errno) + ")";
        return std::nullopt;
    }
    // Only the owner of a name in a sticky folder can replace it.
    const bool folderHeld = S_ISDIR(folder.st_mode) && isTrusted(folder.st_uid, trustedUID) &&
                            ((folder.st_mode & S_ISVTX) || !(folder.st_mode & (S_IWGRP | S_IWOTH)));
    if (!folderHeld || !S_ISSOCK(file.st_mode) || !isTrusted(file.st_uid, trustedUID)) {
        error = path + " is not a socket of " + accountText(trustedUID) + " in a folder only they control";
        return std::nullopt;
    }
    return number;
}

bool isXServerPeer(int fd, std::optional<uid_t> trustedUID, ucred& peer, std::string& error) {
    socklen_t length = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) {
        error = std::string("cannot tell who serves the X display: ") + std::strerror(errno);
        return false;
    }
    if (!isTrusted(peer.uid, trustedUID)) {
        error =
            "the X server runs as uid " + std::to_string(peer.uid) + ", not as " + accountText(trustedUID);
        return false;
    }
    return true;
}

std::optional<XServerSocket> connectXServerSocket(const std::string& display, std::optional<uid_t> trustedUID,
                                                  std::string& error) {
    const auto number = checkXServerSocket(display, trustedUID, error);
    if (!number) return std::nullopt;
    const std::string path = displaySocketPath(*number);
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    // Not blocking: a server whose queue is full is not waited for.
    if (!fd || ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        error = "cannot connect to " + path + ": " + std::strerror(errno);
        return std::nullopt;
    }
    ucred peer{};
    if (!isXServerPeer(fd.get(), trustedUID, peer, error)) return std::nullopt;
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
        error = "cannot use the connection to " + path + ": " + std::strerror(errno);
        return std::nullopt;
    }
    LocalXServer server{display, *number, peer.pid, peer.uid,
                        peer.pid > 0 ? authorityArgument(peer.pid) : ""};
    return XServerSocket{std::move(fd), std::move(server)};
}

std::optional<LocalXServer> locateLocalXServer(const std::string& display, std::optional<uid_t> trustedUID,
                                               std::string& error) {
    auto connected = connectXServerSocket(display, trustedUID, error);
    if (!connected) return std::nullopt;
    return std::move(connected->server);
}

std::vector<XAuthorityEntry> parseXAuthority(const std::string& bytes) {
    std::vector<XAuthorityEntry> entries;
    size_t offset = 0;
    auto readCount = [&](uint16_t& value) {
        if (offset + 2 > bytes.size()) return false;
        value = static_cast<uint16_t>((static_cast<uint8_t>(bytes[offset]) << 8) |
                                      static_cast<uint8_t>(bytes[offset + 1]));
        offset += 2;
        return true;
    };
    auto readText = [&](std::string& text) {
        uint16_t length = 0;
        if (!readCount(length) || offset + length > bytes.size()) return false;
        text = bytes.substr(offset, length);
        offset += length;
        return true;
    };
    while (offset < bytes.size()) {
        XAuthorityEntry entry;
        if (!readCount(entry.family) || !readText(entry.address) || !readText(entry.number) ||
            !readText(entry.name) || !readText(entry.data)) {
            break;
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

std::optional<XAuthorityEntry> displayCookie(const std::string& authority, int displayNumber) {
    const std::string number = std::to_string(displayNumber);
    for (auto& entry : parseXAuthority(authority)) {
        if (entry.name == cookieName && (entry.number.empty() || entry.number == number)) return entry;
    }
    return std::nullopt;
}

std::optional<std::string> readXAuthorityFile(const std::string& path, const std::vector<uid_t>& owners,
                                              std::string& error) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd) {
        error = "open failed: " + std::string(std::strerror(errno));
        return std::nullopt;
    }
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        error = "not a regular file";
        return std::nullopt;
    }
    if (std::find(owners.begin(), owners.end(), status.st_uid) == owners.end()) {
        error = "owned by uid " + std::to_string(status.st_uid) + ", not by root or the display's account";
        return std::nullopt;
    }
    if (static_cast<size_t>(status.st_size) > xAuthorityLimitBytes) {
        error = "larger than " + std::to_string(xAuthorityLimitBytes) + " bytes";
        return std::nullopt;
    }
    FileError fileError;
    auto bytes = readOpenFile(fd.get(), xAuthorityLimitBytes, &fileError);
    if (!bytes) error = fileError.description;
    return bytes;
}

std::optional<XAuthority> findXAuthority(const std::string& display, pid_t leader, uid_t sessionUID,
                                         std::string& error) {
    const std::vector<uid_t> owners{0, sessionUID};
    std::string leaderError;
    struct stat process {};
    if (leader > 0 && ::stat(processFile(leader, "").c_str(), &process) == 0 &&
        (process.st_uid == 0 || process.st_uid == sessionUID)) {
        for (const auto& entry : nulSeparated(readFile(processFile(leader, "environ"), 1u << 20))) {
            if (!startsWith(entry, "XAUTHORITY=")) continue;
            const std::string path = entry.substr(11);
            if (auto bytes = readXAuthorityFile(path, owners, leaderError)) return XAuthority{path, *bytes};
            leaderError = "the session leader's " + path + ": " + leaderError + "; ";
            break;
        }
    }
    const auto server = locateLocalXServer(display, sessionUID, error);
    if (!server) {
        error = leaderError + error;
        return std::nullopt;
    }
    if (server->authorityPath.empty()) {
        error = leaderError + "the X server of display " + display + " names no authority";
        return std::nullopt;
    }
    auto bytes = readXAuthorityFile(server->authorityPath, owners, error);
    if (!bytes) {
        error = leaderError + "the X server's " + server->authorityPath + ": " + error;
        return std::nullopt;
    }
    return XAuthority{server->authorityPath, std::move(*bytes)};
}

std::optional<uid_t> greeterAccountShowing(const std::string& display) {
    uid_t uid = 0;
    const auto session = mallocTextFrom([&](char** text) { return sd_seat_get_active("seat0", text, &uid); });
    if (!session) return std::nullopt;
    const auto sessionClass =
        mallocTextFrom([&](char** text) { return sd_session_get_class(session->c_str(), text); });
    const auto shown =
        mallocTextFrom([&](char** text) { return sd_session_get_display(session->c_str(), text); });
    if (sessionClass != "greeter" || !shown || !displayNumberOf(*shown) ||
        displayNumberOf(*shown) != displayNumberOf(display)) {
        return std::nullopt;
    }
    return uid;
}

bool leaveSharedAbstractSockets(std::string& error) {
    static std::mutex mutex;
    static int isolated = -1;
    std::lock_guard lock(mutex);
    if (isolated < 0) {
        // Made by a thread of its own, so that no thread the process keeps is moved by it.
        std::thread([&error] {
            if (::unshare(CLONE_NEWNET) != 0) {
                error = std::string("cannot make a network namespace: ") + std::strerror(errno);
                return;
            }
            isolated = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
            if (isolated < 0)
                error = std::string("cannot keep the network namespace: ") + std::strerror(errno);
        }).join();
        if (isolated < 0) return false;
    }
    if (::setns(isolated, CLONE_NEWNET) != 0) {
        error = std::string("cannot enter the private network namespace: ") + std::strerror(errno);
        return false;
    }
    return true;
}

}  // namespace kavro::platform
