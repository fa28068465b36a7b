#include "startup/ServerKeepAliveMarker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/FileSystem.h"
#include "base/Paths.h"
#include "base/UniqueFd.h"

namespace kavro {

namespace {

constexpr char markerContent[] = "enabled\n";
constexpr size_t markerLength = sizeof markerContent - 1;

// The folder as a descriptor with the bits applied, or an invalid descriptor.
// The mode is set on the descriptor: a link swapped in after the checks is never followed.
UniqueFd openSharedDirectory(const std::string& path, mode_t bits) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno != ENOENT) return UniqueFd();
        // The parents are system folders that the installation would otherwise provide.
        createDirectories(parentPath(path), 0755);
        if (::mkdir(path.c_str(), bits) != 0 && errno != EEXIST) return UniqueFd();
        if (::lstat(path.c_str(), &st) != 0) return UniqueFd();
    }
    if (!S_ISDIR(st.st_mode)) return UniqueFd();
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return UniqueFd();
    struct stat opened {};
    if (::fstat(fd.get(), &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
        return UniqueFd();
    }
    if (::fchmod(fd.get(), bits) != 0) {
        // Another user's folder keeps its bits; it is still a plain folder.
    }
    return fd;
}

}  // namespace

std::string serverKeepAliveMarkerPath() {
    return joinPath(Paths::sharedDirectory(), serverKeepAliveMarkerFile);
}

bool ensureSharedDirectory(const std::string& path, mode_t bits) {
    return openSharedDirectory(path, bits).valid();
}

KeepAliveMarkerResult setServerKeepAliveMarker(bool enabled) {
    const std::string folderPath = Paths::sharedDirectory();
    UniqueFd folder = openSharedDirectory(folderPath, sharedDirectoryBits);
    if (!folder) return {false, "unsafe or unavailable " + folderPath};
    if (enabled) {
        struct stat st {};
        if (::fstatat(folder.get(), serverKeepAliveMarkerFile, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISLNK(st.st_mode)) {
            return {false, "keepalive marker is a symbolic link"};
        }
        UniqueFd file(::openat(folder.get(), serverKeepAliveMarkerFile,
                               O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (!file) return {false, std::strerror(errno)};
        // A second name for the file (a hard link planted in the shared folder)
        // could point the truncation at any file: only a plain single-link file is cut.
        struct stat opened {};
        if (::fstat(file.get(), &opened) != 0) return {false, std::strerror(errno)};
        if (!S_ISREG(opened.st_mode) || opened.st_nlink != 1) return {false, std::strerror(EMLINK)};
        if (::ftruncate(file.get(), 0) != 0) return {false, std::strerror(errno)};
        if (::fchmod(file.get(), 0644) != 0) {
            // The content is what counts.
        }
        ssize_t written = ::write(file.get(), markerContent, markerLength);
        if (written == static_cast<ssize_t>(markerLength)) return {true, "marker written"};
        return {false, "marker write incomplete"};
    }
    if (::unlinkat(folder.get(), serverKeepAliveMarkerFile, 0) == 0 || errno == ENOENT) {
        return {true, "marker removed"};
    }
    return {false, std::strerror(errno)};
}

}  // namespace kavro
