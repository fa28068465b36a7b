#include "services/loginwindow/GraphicsOwnerElection.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/FileSystem.h"
#include "base/Paths.h"
#include "base/Text.h"
#include "runtime/Logger.h"

namespace kavro {

namespace {

constexpr const char* electionTag = "STARTUP][LOGINWINDOW][OWNER_ELECTION";

// Ours and writable by nobody else.
bool isPrivate(const struct stat& entry) {
    return entry.st_uid == ::geteuid() && (entry.st_mode & 022) == 0;
}

UniqueFd openPrivateFolder(const std::string& path, int& error) {
    if (auto failure = createDirectories(path, 0755)) {
        error = failure->errorNumber;
        return {};
    }
    UniqueFd folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat entry {};
    if (!folder || ::fstat(folder.get(), &entry) != 0) {
        error = errno;
        return {};
    }
    if (!isPrivate(entry)) {
        error = EPERM;
        return {};
    }
    return folder;
}

}  // namespace

GraphicsEnvironment readGraphicsEnvironment(const platform::DisplayServices& displays) {
    GraphicsEnvironment environment;
    const auto list = displays.onlineDisplayList();
    environment.status = list ? 0 : 1;
    environment.count = list ? list->size() : 0;
    environment.screenCount = environment.count;
    environment.mainID = displays.mainDisplayID();
    if (environment.mainID != 0) {
        environment.mainWidth = displays.pixelsWide(environment.mainID);
        environment.mainHeight = displays.pixelsHigh(environment.mainID);
    }
    return environment;
}

bool isGraphicsCapable(const GraphicsEnvironment& environment) {
    return environment.status == 0 && environment.count > 0 && environment.mainID != 0 &&
           environment.screenCount > 0 && environment.mainWidth >= 640 && environment.mainHeight >= 480;
}

std::string displaySummary(const GraphicsEnvironment& environment) {
    return "cg_status=" + std::to_string(environment.status) +
           " cg_count=" + std::to_string(environment.count) +
           " cg_main=" + std::to_string(environment.mainID) +
           " ns_count=" + std::to_string(environment.screenCount);
}

GraphicsOwnerLock::GraphicsOwnerLock(std::string folder) : folder_(std::move(folder)) {}

std::string GraphicsOwnerLock::path() const {
    return joinPath(folder_, graphicsOwnerLockFile);
}

bool GraphicsOwnerLock::elect(const std::string& role, const GraphicsEnvironment& environment, int32_t pid,
                              WallTime now) {
    if (held_) return true;
    int error = 0;
    UniqueFd folder = openPrivateFolder(folder_, error);
    UniqueFd fd;
    if (folder) {
        fd = UniqueFd(
            ::openat(folder.get(), graphicsOwnerLockFile, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
        struct stat entry {};
        if (!fd) {
            error = errno;
        } else if (::fstat(fd.get(), &entry) != 0 || !S_ISREG(entry.st_mode) || !isPrivate(entry)) {
            // Someone else's file, or one that others may write, never decides the election.
            error = EPERM;
            fd.reset();
        }
    }
    if (!fd) {
        logMessage("ERROR", electionTag,
                   "role=" + role + " action=claim-failed open_errno=" + std::to_string(error));
        return false;
    }
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        const int busy = errno;
        logInfo(electionTag, "role=" + role + " action=standby lock_busy=1 errno=" + std::to_string(busy));
        return false;
    }
    held_ = std::move(fd);
    const double seconds = std::chrono::duration<double>(now.time_since_epoch()).count();
    const std::string line =
        "pid=" + std::to_string(pid) + " role=" + role + " time=" + shortestDecimal(seconds) + "\n";
    if (::ftruncate(held_.get(), 0) == 0) (void)!::pwrite(held_.get(), line.data(), line.size(), 0);
    logMessage("WARN", electionTag,
               "role=" + role + " action=claimed pid=" + std::to_string(pid) +
                   " cg_main=" + std::to_string(environment.mainID) +
                   " ns_count=" + std::to_string(environment.screenCount));
    return true;
}

GraphicsOwnerLock& processGraphicsOwnerLock() {
    static GraphicsOwnerLock lock(Paths::system("/run/kavro"));
    return lock;
}

}  // namespace kavro
