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

UniqueFd openUserFolder(const StartupUserConfiguration& configuration, const std::string& relativePath,
                        bool create, FileError* error) {
    const std::string& home = configuration.homeDirectory;
    auto fail = [&](FileError failure) {
        if (error) *error = std::move(failure);
        return UniqueFd();
    };
    if (home.empty()) return fail(FileError::of("open home", ENOENT));
    if (create) {
        if (auto failure = createDirectories(home)) return fail(*failure);
    }
    // The home itself comes from the password database or the own process; below it the user decides.
    UniqueFd current(::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!current) return fail(FileError::of("open " + home, errno));
    const bool handOver = ::geteuid() == 0 && configuration.uid != 0;
    std::string reached = home;
    for (const auto& component : split(relativePath, '/')) {
        if (component.empty()) continue;
        reached = joinPath(reached, component);
        UniqueFd next(
            ::openat(current.get(), component.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        bool made = false;
        if (!next && errno == ENOENT && create) {
            if (::mkdirat(current.get(), component.c_str(), 0755) != 0 && errno != EEXIST) {
                return fail(FileError::of("mkdir " + reached, errno));
            }
            made = true;
            next = UniqueFd(
                ::openat(current.get(), component.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        }
        if (!next) return fail(FileError::of("open " + reached, errno));
        if (made && handOver && ::fchown(next.get(), configuration.uid, configuration.gid) != 0) {
            return fail(FileError::of("chown " + reached, errno));
        }
        current = std::move(next);
    }
    return current;
}

std::optional<FileError> writeUserFiles(const StartupUserConfiguration& configuration,
                                        const std::string& relativeFolder,
                                        const std::vector<std::pair<std::string, std::string>>& files) {
    FileError error;
    UniqueFd folder = openUserFolder(configuration, relativeFolder, true, &error);
    if (!folder) return error;
    const bool handOver = ::geteuid() == 0 && configuration.uid != 0;
    for (const auto& [name, text] : files) {
        if (auto failure = writeFileAtomicallyAt(folder.get(), name, text, 0644)) return failure;
        // The name is replaced by our file; a link put there since is changed itself, never its target.
        if (handOver && ::fchownat(folder.get(), name.c_str(), configuration.uid, configuration.gid,
                                   AT_SYMLINK_NOFOLLOW) != 0) {
            return FileError::of(
                "chown " + joinPath(joinPath(configuration.homeDirectory, relativeFolder), name), errno);
        }
    }
    return std::nullopt;
}

std::optional<StartupFolder> StartupFolder::open(const StartupUserConfiguration& configuration, bool create,
                                                 FileError* error) {
    UniqueFd folder = openUserFolder(configuration, Paths::startupRelativePath, create, error);
    if (!folder) return std::nullopt;
    return StartupFolder(startupDirectory(configuration), std::move(folder));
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
    return FileError::of("remove " + filePath(name), errno);
}

std::optional<WallTime> StartupFolder::modificationTime(const std::string& name) const {
    struct stat st {};
    if (::fstatat(fd_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    auto since = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
    return WallTime(std::chrono::duration_cast<WallTime::duration>(since));
}

}  // namespace kavro
