// One user's start-up folder, opened once and used through its descriptor:
// the path below the home is walked without following symbolic links, files
// are read and replaced inside the open folder, and folders and files that
// root creates for a user are handed to that user by descriptor. Movable, not shared between threads.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/FileSystem.h"
#include "base/UniqueFd.h"
#include "startup/StartupConfiguration.h"

namespace kavro {

class StartupFolder {
  public:
    // create: make missing folders (default permissions; owned by the
    // configuration's user when root makes them).
    static std::optional<StartupFolder> open(const StartupUserConfiguration& configuration, bool create,
                                             FileError* error = nullptr);

    // Opens (creating folders) and replaces one file: the writers' common step.
    static std::optional<FileError> writeFile(const StartupUserConfiguration& configuration,
                                              const std::string& name, std::string_view data);

    const std::string& path() const { return path_; }
    int descriptor() const { return fd_.get(); }
    std::string filePath(const std::string& name) const { return joinPath(path_, name); }

    // A regular file's content; links and other kinds of file are not read.
    std::optional<std::string> read(const std::string& name, FileError* error = nullptr) const;
    std::optional<FileError> write(const std::string& name, std::string_view data) const;
    bool exists(const std::string& name) const;
    // Fails with ENOENT when there is nothing to remove.
    std::optional<FileError> remove(const std::string& name) const;
    std::optional<WallTime> modificationTime(const std::string& name) const;

  private:
    StartupFolder(std::string path, UniqueFd fd, std::optional<FileOwner> owner)
        : path_(std::move(path)), fd_(std::move(fd)), owner_(owner) {}

    std::string path_;
    UniqueFd fd_;
    // Whose the files written here become (root writing into a user's folder).
    std::optional<FileOwner> owner_;
};

// Whom root hands what it writes for this configuration: its user, unless that is root.
std::optional<FileOwner> handedOverTo(const StartupUserConfiguration& configuration);
// A folder below the configuration's home, walked without following links or
// entering another user's folder; create: make the missing ones (the
// configuration's user's).
UniqueFd openUserFolder(const StartupUserConfiguration& configuration, const std::string& relativePath,
                        bool create, FileError* error = nullptr);
// Replaces files (name, text) in such a folder, mode 0644; as root, the files are the user's.
std::optional<FileError> writeUserFiles(const StartupUserConfiguration& configuration,
                                        const std::string& relativeFolder,
                                        const std::vector<std::pair<std::string, std::string>>& files);

}  // namespace kavro
