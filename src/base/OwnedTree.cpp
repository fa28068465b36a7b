#include "base/OwnedTree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/Text.h"

namespace kavro {

namespace {

constexpr int folderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

UniqueFd failed(FileError* error, const std::string& operation, int errorNumber) {
    if (error) *error = FileError::of(operation, errorNumber);
    return UniqueFd();
}

// The owner's, root's, or (for a process that is not root) the caller's own.
bool ownedBy(const struct stat& st, const FileOwner& owner) {
    return st.st_uid == owner.uid || st.st_uid == 0 || st.st_uid == ::geteuid();
}

}  // namespace

UniqueFd OwnedTree::openFolder(const std::string& relative, bool create, mode_t mode,
                               FileError* error) const {
    if (base_.empty()) return failed(error, "open base", ENOENT);
    UniqueFd current(::open(base_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!current && errno == ENOENT && create && owner_ == FileOwner::process()) {
        if (auto failure = createDirectories(base_, mode)) {
            if (error) *error = *failure;
            return UniqueFd();
        }
        current = UniqueFd(::open(base_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
    if (!current) return failed(error, "open " + base_, errno);
    std::string reached = base_;
    struct stat st {};
    if (::fstat(current.get(), &st) != 0) return failed(error, "stat " + reached, errno);
    if (!ownedBy(st, owner_)) return failed(error, "owner of " + reached, EPERM);

    for (const auto& component : split(relative, '/')) {
        if (component.empty() || component == ".") continue;
        if (component == "..") return failed(error, "open " + relative, EINVAL);
        reached = joinPath(reached, component);
        UniqueFd next(::openat(current.get(), component.c_str(), folderFlags));
        bool made = false;
        if (!next && errno == ENOENT && create) {
            const int result = ::mkdirat(current.get(), component.c_str(), mode);
            if (result != 0 && errno != EEXIST) return failed(error, "mkdir " + reached, errno);
            made = result == 0;
            next = UniqueFd(::openat(current.get(), component.c_str(), folderFlags));
        }
        if (!next) return failed(error, "open " + reached, errno);
        if (::fstat(next.get(), &st) != 0) return failed(error, "stat " + reached, errno);
        if (!ownedBy(st, owner_)) return failed(error, "owner of " + reached, EPERM);
        if (made) {
            // Handed over through the descriptor we hold, whatever the name means by now.
            if (st.st_uid != owner_.uid && ::fchown(next.get(), owner_.uid, owner_.gid) != 0)
                return failed(error, "chown " + reached, errno);
            // The umask may have taken bits the folder is meant to have.
            ::fchmod(next.get(), mode);
        }
        current = std::move(next);
    }
    return current;
}

UniqueFd openOwnedFileAt(int folderFd, const std::string& name, int flags, mode_t mode,
                         const FileOwner& owner, FileError* error) {
    const int common = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    UniqueFd file(::openat(folderFd, name.c_str(), (flags & ~O_CREAT) | common));
    bool made = false;
    if (!file && errno == ENOENT && (flags & O_CREAT)) {
        // Made here, so it is ours to hand over; a name that appeared meanwhile is opened as found.
        file = UniqueFd(::openat(folderFd, name.c_str(), flags | O_EXCL | common, mode));
        made = file.valid();
        if (!file && errno == EEXIST)
            file = UniqueFd(::openat(folderFd, name.c_str(), (flags & ~O_CREAT) | common));
    }
    if (!file) return failed(error, "open " + name, errno);
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) return failed(error, "stat " + name, errno);
    if (!S_ISREG(st.st_mode)) return failed(error, "open " + name, EINVAL);
    if (made && st.st_uid != owner.uid) {
        if (::fchown(file.get(), owner.uid, owner.gid) != 0) return failed(error, "chown " + name, errno);
        st.st_uid = owner.uid;
    }
    // A second name could make this any file of the owner's, or a file of root's.
    if (st.st_uid != owner.uid || st.st_nlink != 1) return failed(error, "owner of " + name, EPERM);
    const int status = ::fcntl(file.get(), F_GETFL);
    if (status < 0 || ::fcntl(file.get(), F_SETFL, status & ~O_NONBLOCK) != 0)
        return failed(error, "fcntl " + name, errno);
    return file;
}

}  // namespace kavro
