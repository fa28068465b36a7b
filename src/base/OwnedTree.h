// How a process that may be root reaches into folders that belong to someone
// else (a user's home) or to root alone (a system log folder): the base is
// opened as given (a home from the password database, a system folder) and
// each component below it without following a link, as a folder owned by the
// tree's owner or root; what is missing is made and handed to the owner
// through its descriptor, never by name, so root leaves nothing of its own in
// a user's tree. Files there are opened the same way, never block on a FIFO,
// and only a regular single-link file of the owner's is kept.
#pragma once

#include <sys/types.h>

#include <string>

#include "base/FileSystem.h"
#include "base/UniqueFd.h"

namespace kavro {

class OwnedTree {
  public:
    OwnedTree() = default;
    OwnedTree(std::string base, FileOwner owner) : base_(std::move(base)), owner_(owner) {}

    const std::string& base() const { return base_; }
    const FileOwner& owner() const { return owner_; }

    // The folder `relative` below the base ("" for the base itself). create:
    // missing folders are made with `mode`; the base itself only when it is
    // the calling process's own. Refuses ".." and, with ELOOP, ENOTDIR or
    // EPERM, a link, a non-folder or a component of another owner.
    UniqueFd openFolder(const std::string& relative, bool create, mode_t mode = 0755,
                        FileError* error = nullptr) const;

  private:
    std::string base_;
    FileOwner owner_;
};

// Opens `name` in an open folder for `flags` (O_CREAT makes it the owner's),
// never through a link and never waiting on a FIFO; anything but a regular
// single-link file owned by `owner` is closed again and refused. The
// descriptor returned blocks as usual.
UniqueFd openOwnedFileAt(int folderFd, const std::string& name, int flags, mode_t mode,
                         const FileOwner& owner, FileError* error = nullptr);

}  // namespace kavro
