#include "startup/StartupFolder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/OwnedTree.h"
#include "base/Paths.h"
#include "base/Text.h"

namespace kavro {

namespace {

constexpr size_t maximumMarkerBytes = 1u << 20;

}  // namespace

std::optional<FileOwner> handedOverTo(const StartupUserConfiguration& configuration) {
    if (::geteuid() != 0 || configuration.uid == 0) return std::nullopt;
    return FileOwner{configuration.uid, configuration.gid};
}

UniqueFd openUserFolder(const StartupUserConfiguration& configuration, const std::string& relativePath,
                        bool create, FileError* error) {
    // The home comes from the password database or the own process; below it the user decides.
    const OwnedTree tree(configuration.homeDirectory, FileOwner{configuration.uid, configuration.gid});
    return tree.openFolder(relativePath, create, 0755, error);
}

std::optional<FileError> writeUserFiles(const StartupUserConfiguration& configuration,
                                        const std::string& relativeFolder,
                                        const std::vector<std::pair<std::string, std::string>>& files) {
    FileError error;
    UniqueFd folder = openUserFolder(configuration, relativeFolder, true, &error);
    if (!folder) return error;
    for (const auto& [name, text] : files) {
        if (auto failure = writeFileAtomicallyAt(folder.get(), name, text, 0644, handedOverTo(configuration)))
            return failure;
    }
    return std::nullopt;
}

std::optional<StartupFolder> StartupFolder::open(const StartupUserConfiguration& configuration, bool create,
                                                 FileError* error) {
    UniqueFd folder = openUserFolder(configuration, Paths::startupRelativePath, create, error);
    if (!folder) return std::nullopt;
    return StartupFolder(startupDirectory(configuration), std::move(folder), handedOverTo(configuration));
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
    return writeFileAtomicallyAt(fd_.get(), name, data, 0644, owner_);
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
