#include "base/FileSystem.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

namespace kavro {

namespace {

std::string temporaryName(const std::string& name) {
    static thread_local std::mt19937_64 random{std::random_device{}()};
    return "." + name + ".tmp-" + std::to_string(getpid()) + "-" + std::to_string(random() & 0xffffffffu);
}

}  // namespace

std::optional<std::string> readOpenFile(int fd, size_t maxBytes, FileError* error) {
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        if (error) *error = FileError::of("fstat", errno);
        return std::nullopt;
    }
    if (!S_ISREG(st.st_mode)) {
        if (error) *error = FileError::of("read", EINVAL);
        return std::nullopt;
    }
    if (static_cast<size_t>(st.st_size) > maxBytes) {
        if (error) *error = FileError::of("read", EFBIG);
        return std::nullopt;
    }
    std::string out;
    char buffer[65536];
    while (true) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            if (error) *error = FileError::of("read", errno);
            return std::nullopt;
        }
        if (n == 0) break;
        out.append(buffer, static_cast<size_t>(n));
        if (out.size() > maxBytes) {
            if (error) *error = FileError::of("read", EFBIG);
            return std::nullopt;
        }
    }
    return out;
}

std::optional<FileError> createDirectories(const std::string& path, mode_t mode) {
    if (path.empty()) return FileError::of("mkdir", ENOENT);
    std::string current;
    size_t pos = 0;
    while (pos <= path.size()) {
        size_t next = path.find('/', pos);
        if (next == std::string::npos) next = path.size();
        current = path.substr(0, next);
        pos = next + 1;
        if (current.empty()) continue;
        if (::mkdir(current.c_str(), mode) != 0 && errno != EEXIST)
            return FileError::of("mkdir " + current, errno);
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return FileError::of("stat " + path, errno);
    if (!S_ISDIR(st.st_mode)) return FileError::of("mkdir " + path, ENOTDIR);
    return std::nullopt;
}

UniqueFd openDirectoryNoFollow(const std::string& path) {
    return UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

UniqueFd openRelativeDirectoryNoFollow(int baseFd, const std::string& relative) {
    UniqueFd current(::fcntl(baseFd, F_DUPFD_CLOEXEC, 0));
    size_t start = 0;
    while (current && start <= relative.size()) {
        size_t end = relative.find('/', start);
        if (end == std::string::npos) end = relative.size();
        const std::string component = relative.substr(start, end - start);
        start = end + 1;
        if (component.empty()) continue;
        current = UniqueFd(
            ::openat(current.get(), component.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    return current;
}

FileOwner FileOwner::process() {
    return FileOwner{static_cast<uint32_t>(::geteuid()), static_cast<uint32_t>(::getegid())};
}

std::optional<FileError> writeFileAtomicallyAt(int directoryFd, const std::string& name,
                                               std::string_view data, mode_t mode,
                                               const std::optional<FileOwner>& owner) {
    std::string temp = temporaryName(name);
    UniqueFd fd(
        ::openat(directoryFd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd) return FileError::of("open " + temp, errno);
    auto fail = [&](const std::string& operation) {
        int err = errno;
        fd.reset();
        ::unlinkat(directoryFd, temp.c_str(), 0);
        return FileError::of(operation, err);
    };
    if (!writeAllToDescriptor(fd.get(), data)) return fail("write " + temp);
    if (::fchmod(fd.get(), mode) != 0) return fail("fchmod " + temp);
    if (owner && ::fchown(fd.get(), owner->uid, owner->gid) != 0) return fail("fchown " + temp);
    if (::fsync(fd.get()) != 0) return fail("fsync " + temp);
    fd.reset();
    if (::renameat(directoryFd, temp.c_str(), directoryFd, name.c_str()) != 0) {
        int err = errno;
        ::unlinkat(directoryFd, temp.c_str(), 0);
        return FileError::of("rename " + name, err);
    }
    ::fsync(directoryFd);
    return std::nullopt;
}

std::optional<FileError> writeFileAtomically(const std::string& path, std::string_view data, mode_t mode) {
    UniqueFd dir(::open(parentPath(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return FileError::of("open " + parentPath(path), errno);
    return writeFileAtomicallyAt(dir.get(), lastPathComponent(path), data, mode);
}

std::optional<std::string> readFile(const std::string& path, size_t maxBytes, FileError* error) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd) {
        if (error) *error = FileError::of("open " + path, errno);
        return std::nullopt;
    }
    return readOpenFile(fd.get(), maxBytes, error);
}

std::optional<std::string> readFileAt(int directoryFd, const std::string& name, size_t maxBytes,
                                      FileError* error) {
    UniqueFd fd(::openat(directoryFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd) {
        if (error) *error = FileError::of("open " + name, errno);
        return std::nullopt;
    }
    return readOpenFile(fd.get(), maxBytes, error);
}

bool writeAllToDescriptor(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

bool pathExists(const std::string& path) {
    return ::access(path.c_str(), F_OK) == 0;
}

bool isDirectoryNoFollow(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool removeFile(const std::string& path) {
    return ::unlink(path.c_str()) == 0 || errno == ENOENT;
}

std::string parentPath(const std::string& path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string lastPathComponent(const std::string& path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string joinPath(const std::string& a, const std::string& b) {
    if (a.empty()) return b;
    if (b.empty()) return a;
    if (a.back() == '/') return a + (b.front() == '/' ? b.substr(1) : b);
    return a + (b.front() == '/' ? b : "/" + b);
}

FileError FileError::of(const std::string& operation, int errorNumber) {
    return FileError{errorNumber, operation + " failed errno=" + std::to_string(errorNumber) + " " +
                                      std::strerror(errorNumber)};
}

std::string realPath(const std::string& path) {
    char buffer[PATH_MAX];
    if (!::realpath(path.c_str(), buffer)) return "";
    return buffer;
}

std::string standardizedPath(const std::string& path) {
    bool absolute = !path.empty() && path.front() == '/';
    std::vector<std::string> parts;
    size_t pos = 0;
    while (pos <= path.size()) {
        size_t next = path.find('/', pos);
        if (next == std::string::npos) next = path.size();
        std::string part = path.substr(pos, next - pos);
        pos = next + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (!parts.empty() && parts.back() != "..") {
                parts.pop_back();
            } else if (!absolute) {
                parts.push_back(part);
            }
            continue;
        }
        parts.push_back(part);
    }
    if (parts.empty()) return absolute ? "/" : ".";
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (absolute || i) out.push_back('/');
        out.append(parts[i]);
    }
    return out;
}

}  // namespace kavro
