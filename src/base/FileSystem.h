// File helpers shared by every subsystem. Writes replace a file whole and
// atomically (temporary file, fsync, rename) and never follow a symbolic link
// in the last path component.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/UniqueFd.h"

namespace kavro {

// An operation's failure: the errno and a readable description.
struct FileError {
    int errorNumber = 0;
    std::string description;

    // "<operation> failed errno=<n> <text of n>".
    static FileError of(const std::string& operation, int errorNumber);
};

// Whose a file or folder is.
struct FileOwner {
    uint32_t uid = 0;
    uint32_t gid = 0;

    // The calling process's effective ids.
    static FileOwner process();
    bool operator==(const FileOwner&) const = default;
};

// Creates the folder and its missing parents with the given mode (umask applies
// as for mkdir). Succeeds when it already exists as a folder.
std::optional<FileError> createDirectories(const std::string& path, mode_t mode = 0755);

// Opens a folder without following a symbolic link as its last component.
UniqueFd openDirectoryNoFollow(const std::string& path);
// Opens `relative` below an open folder one component at a time, refusing links.
UniqueFd openRelativeDirectoryNoFollow(int baseFd, const std::string& relative);

// Writes `data` to `path` through a temporary file in the same folder. The folder
// must exist. A symbolic link at `path` is replaced, never written through.
std::optional<FileError> writeFileAtomically(const std::string& path, std::string_view data,
                                             mode_t mode = 0644);
// The same inside an open folder (for processes that must not resolve user paths twice);
// with an owner, the file is that owner's before it takes the name.
std::optional<FileError> writeFileAtomicallyAt(int directoryFd, const std::string& name,
                                               std::string_view data, mode_t mode = 0644,
                                               const std::optional<FileOwner>& owner = std::nullopt);

// Reads a regular file whole, refusing a symbolic link as the last component and
// files larger than maxBytes.
std::optional<std::string> readFile(const std::string& path, size_t maxBytes = 16u << 20,
                                    FileError* error = nullptr);
std::optional<std::string> readFileAt(int directoryFd, const std::string& name, size_t maxBytes = 16u << 20,
                                      FileError* error = nullptr);

// Writes everything, retrying short writes and EINTR; false on any other failure.
bool writeAllToDescriptor(int fd, std::string_view data);
// Reads an open regular file whole from its current offset (the caller keeps the descriptor).
std::optional<std::string> readOpenFile(int fd, size_t maxBytes = 16u << 20, FileError* error = nullptr);

bool pathExists(const std::string& path);  // follows links, like access(F_OK)
bool isDirectoryNoFollow(const std::string& path);
bool removeFile(const std::string& path);  // unlink; true when it is gone afterwards

std::string parentPath(const std::string& path);
std::string lastPathComponent(const std::string& path);
std::string joinPath(const std::string& a, const std::string& b);
// Removes "." and ".." components and duplicate slashes, lexically.
std::string standardizedPath(const std::string& path);
// The absolute path with every link resolved; empty when it cannot be resolved.
std::string realPath(const std::string& path);

}  // namespace kavro
