#include "startup/StartupFolder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/Paths.h"
#include "base/Text.h"

namespace kavro {

namespace {

constexpr size_t maximumMarkerBytes = 1u << 20;

FileError errorFor(const std::string& operation, int err) {
    return FileError{err, operation + " failed errno=" + std::to_string(err) + " " + std::strerror(err)};
}

}  // namespace

UniqueFd openRelativeDirectoryNoFollow(int baseFd, const std::string& relative) {
    UniqueFd current(::fcntl(baseFd, F_DUPFD_CLOEXEC, 0));
    for (const auto& component : split(relative, '/')) {
        if (!current) break;
        if (component.empty()) continue;
        current = UniqueFd(
            ::openat(current.get(), component.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    return current;
}

std::optional<StartupFolder> StartupFolder::open(const StartupUserConfiguration& configuration, bool create,
                                                 FileError* error) {
    const std::string& home = configuration.homeDirectory;
    const std::string path = startupDirectory(configuration);
    auto fail = [&](FileError failure) -> std::optional<StartupFolder> {
        if (error) *error = std::move(failure);
        return std::nullopt;
    };
    if (home.empty()) return fail(errorFor("open home", ENOENT));
    if (create) {
        if (auto failure = createDirectories(home)) return fail(*failure);
    }
    // The home itself comes from the password database or the own process; below it the user decides.
    UniqueFd current(::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!current) return fail(errorFor("open " + home, errno));
    const bool handOver = ::geteuid() == 0 && configuration.uid != 0;
    std::string reached = home;
    for (const auto& component : split(Paths::startupRelativePath, '/')) {
        reached = joinPath(reached, component);
        UniqueFd next(
            ::openat(current.get(), component.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        bool made = false;
        if (!next && errno == ENOENT && create) {
            if (::mkdirat(current.get(), component.c_str(), 0755) != 0 && errno != EEXIST) {
                return fail(errorFor("mkdir " + reached, errno));
            }
            made = true;
            next = UniqueFd(
                ::openat(current.get(), component.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        }
        if (!next) return fail(errorFor("open " + reached, errno));
        if (made && handOver && ::fchown(next.get(), configuration.uid, configuration.gid) != 0) {
            return fail(errorFor("chown " + reached, errno));
        }
        current = std::move(next);
    }
    return StartupFolder(path, std::move(current));
}

std::optional<FileError> StartupFolder::writeFile(const StartupUserConfiguration& configuration,
                                                  const std::string& name, std::string_view data) {
    FileError error;
    auto folder = open(configuration, true, &error);
    if (!folder) return error;
    return folder->write(name, data);
}

std::optional<std::string> StartupFolder::read(const std::string& name, FileError* error) const {
    return readFileAt(fd_.get(), name, maximumMarkerBytes, error);
}

std::optional<FileError> StartupFolder::write(const std::string& name, std::string_view data) const {
    return writeFileAtomicallyAt(fd_.get(), name, data, 0644);
}

bool StartupFolder::exists(const std::string& name) const {
    struct stat st {};
    return ::fstatat(fd_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

std::optional<FileError> StartupFolder::remove(const std::string& name) const {
    if (::unlinkat(fd_.get(), name.c_str(), 0) == 0) return std::nullopt;
    return errorFor("remove " + filePath(name), errno);
}

std::optional<WallTime> StartupFolder::modificationTime(const std::string& name) const {
    struct stat st {};
    if (::fstatat(fd_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    auto since = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
    return WallTime(std::chrono::duration_cast<WallTime::duration>(since));
}

}  // namespace kavro
