#include "startup/ServerKeepAliveMarker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/FileSystem.h"
#include "base/OwnedTree.h"
#include "base/Paths.h"
#include "base/UniqueFd.h"

namespace kavro {

namespace {

constexpr char markerContent[] = "enabled\n";
constexpr size_t markerLength = sizeof markerContent - 1;
constexpr FileOwner rootOwner{0, 0};

bool isRootsAlone(const struct stat& st) {
    return st.st_uid == 0 && (st.st_mode & 022) == 0;
}

// The folder as a descriptor, opened below its parent without following a link and required to be
// root's; an invalid descriptor otherwise.
UniqueFd openSharedDirectory(const std::string& path, bool create, mode_t bits) {
    UniqueFd folder =
        OwnedTree(parentPath(path), rootOwner).openFolder(lastPathComponent(path), create, bits);
    struct stat st {};
    if (!folder || ::fstat(folder.get(), &st) != 0 || st.st_uid != 0) return UniqueFd();
    return folder;
}

}  // namespace

std::string serverKeepAliveMarkerPath() {
    return joinPath(Paths::sharedDirectory(), serverKeepAliveMarkerFile);
}

bool ensureSharedDirectory(const std::string& path, mode_t bits) {
    UniqueFd folder = openSharedDirectory(path, true, bits);
    // On the descriptor: a folder an earlier version left open to every user is closed again.
    return folder && ::fchmod(folder.get(), bits) == 0;
}

KeepAliveMarkerResult setServerKeepAliveMarker(bool enabled) {
    const std::string folderPath = Paths::sharedDirectory();
    UniqueFd folder = openSharedDirectory(folderPath, true, sharedDirectoryBits);
    if (!folder || ::fchmod(folder.get(), sharedDirectoryBits) != 0)
        return {false, "unsafe or unavailable " + folderPath};
    struct stat found {};
    const bool present = ::fstatat(folder.get(), serverKeepAliveMarkerFile, &found, AT_SYMLINK_NOFOLLOW) == 0;
    if (!enabled) {
        if (::unlinkat(folder.get(), serverKeepAliveMarkerFile, 0) == 0 || errno == ENOENT) {
            return {true, "marker removed"};
        }
        return {false, std::strerror(errno)};
    }
    if (present && S_ISLNK(found.st_mode)) return {false, "keepalive marker is a symbolic link"};
    // Another account's file is not the marker; root's takes its name.
    if (present && found.st_uid != 0 && !S_ISDIR(found.st_mode) &&
        ::unlinkat(folder.get(), serverKeepAliveMarkerFile, 0) != 0 && errno != ENOENT) {
        return {false, std::strerror(errno)};
    }
    // Never waits on a FIFO.
    UniqueFd file(::openat(folder.get(), serverKeepAliveMarkerFile,
                           O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
    if (!file) return {false, std::strerror(errno)};
    // A second name for the file could point the truncation at any file: only a plain single-link file is
    // cut.
    struct stat opened {};
    if (::fstat(file.get(), &opened) != 0) return {false, std::strerror(errno)};
    if (!S_ISREG(opened.st_mode) || opened.st_nlink != 1) return {false, std::strerror(EMLINK)};
    if (::ftruncate(file.get(), 0) != 0) return {false, std::strerror(errno)};
    if (::fchmod(file.get(), 0644) != 0) {
        // The content is what counts.
    }
    const ssize_t written = ::write(file.get(), markerContent, markerLength);
    if (written == static_cast<ssize_t>(markerLength)) return {true, "marker written"};
    return {false, "marker write incomplete"};
}

bool serverKeepAliveMarkerExists() {
    UniqueFd folder = openSharedDirectory(Paths::sharedDirectory(), false, sharedDirectoryBits);
    struct stat st {};
    if (!folder || ::fstat(folder.get(), &st) != 0 || !isRootsAlone(st)) return false;
    return ::fstatat(folder.get(), serverKeepAliveMarkerFile, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISREG(st.st_mode) && st.st_uid == 0 && st.st_nlink == 1;
}

}  // namespace kavro
