#include "startup/PrimaryUILock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "base/FileSystem.h"
#include "platform/ProcessTable.h"
#include "runtime/Logger.h"
#include "startup/ProcessRole.h"
#include "startup/StartupClock.h"
#include "startup/StartupFolder.h"

namespace kavro {

namespace {

constexpr const char* tag = "APP";
constexpr double replacementWaitSeconds = 3.0;
constexpr double exitPollSeconds = 0.05;

std::atomic<int> lockDescriptor{-1};

std::string ownPID() {
    return std::to_string(::getpid());
}

bool isStaleOrSupervisedTarget(const GUIInstanceRecord& record) {
    return record.supervised || record.appVersion != kavroBuildVersion;
}

std::string errnoText(int err) {
    return std::to_string(err) + " " + std::strerror(err);
}

bool tryLock(int fd) {
    return ::flock(fd, LOCK_EX | LOCK_NB) == 0;
}

}  // namespace

std::optional<RunningApplication> runningApplication(const platform::ProcessTable& processes, int32_t pid) {
    auto info = processes.process(pid);
    if (!info) return std::nullopt;
    RunningApplication application;
    application.pid = pid;
    if (!info->executablePath.empty()) {
        const std::string& executable = info->executablePath;
        application.executablePath = executable;
        application.bundlePath = appBundlePathForExecutable(executable);
        if (lastPathComponent(executable) == kavroExecutableName) {
            application.bundleIdentifier = bundleIdentifierForBundle(*application.bundlePath);
            application.isDesktopRole =
                processRoleForArguments(info->arguments) == ProcessRole::desktopApplication;
        }
    }
    return application;
}

bool recordPrimaryUILockOwner(int fd, const std::string& lockPath) {
    lockDescriptor.store(fd);
    std::string line = "pid=" + ownPID() + " version=" + kavroBuildVersion +
                       " supervised=" + (isSupervisedUILaunch() ? "1" : "0") + "\n";
    if (::ftruncate(fd, 0) == 0 && ::pwrite(fd, line.data(), line.size(), 0) < 0) {
        // The content only informs; the lock is what counts.
    }
    logInfo(tag, "primary UI lock acquired pid=" + ownPID() + " path=" + lockPath);
    return true;
}

bool acquirePrimaryUILock(const platform::ProcessTable& processes) {
    if (lockDescriptor.load() >= 0) return true;
    FileError error;
    auto folder = StartupFolder::open(resolveStartupConfiguration(std::nullopt), true, &error);
    if (!folder) {
        logMessage("ERROR", tag, "primary UI lock directory create failed error=" + error.description);
        return false;
    }
    const std::string lockPath = folder->filePath(primaryUILockFile);
    int fd =
        ::openat(folder->descriptor(), primaryUILockFile, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        logMessage("ERROR", tag,
                   "primary UI lock open failed path=" + lockPath + " errno=" + errnoText(errno));
        return false;
    }
    if (tryLock(fd)) return recordPrimaryUILockOwner(fd, lockPath);

    const int busyErrno = errno;
    auto instance = existingGUIInstance(processes, std::nullopt);
    const bool supervised = isSupervisedUILaunch();
    const std::string ownBundle = standardizedPath(ownAppBundlePath());
    if (instance && !supervised &&
        (isStaleOrSupervisedTarget(*instance) || standardizedPath(instance->bundlePath) != ownBundle)) {
        const std::string oldPID = std::to_string(instance->pid);
        terminateExistingGUI(processes, instance->pid,
                             "manual UI replacing lock owner with stale/supervised target");
        const double deadline = startupClock().uptime() + replacementWaitSeconds;
        // A process whose main thread has ended still holds the lock until its
        // last thread is gone, so the lock is tried until the same deadline.
        bool locked = waitForProcessExit(processes, instance->pid, replacementWaitSeconds) && tryLock(fd);
        while (!locked && !processes.isAlive(instance->pid) && startupClock().uptime() < deadline) {
            sleepForStartup(exitPollSeconds);
            locked = tryLock(fd);
        }
        if (locked) {
            logInfo(tag, "primary UI lock takeover succeeded old_pid=" + oldPID + " current_pid=" + ownPID());
            return recordPrimaryUILockOwner(fd, lockPath);
        }
        logMessage("WARN", tag, "primary UI lock takeover failed old_pid=" + oldPID + " action=exit-current");
    }
    ::close(fd);
    activateExistingGUI(processes, instance ? std::optional<int32_t>(instance->pid) : std::nullopt,
                        "primary UI process lock busy");
    logMessage("WARN", tag,
               "primary UI lock busy current_pid=" + ownPID() +
                   " existing_pid=" + (instance ? std::to_string(instance->pid) : "-") +
                   " action=exit-current errno=" + errnoText(busyErrno));
    return false;
}

std::optional<GUIInstanceRecord> existingGUIInstance(const platform::ProcessTable& processes,
                                                     const OptionalStartupConfiguration& configuration) {
    auto resolved = resolveStartupConfiguration(configuration);
    const int32_t self = ::getpid();
    if (auto record = readGUIInstanceRecord(resolved);
        record && record->pid != self && isLiveGUIInstance(processes, *record)) {
        return record;
    }
    if (auto pid = readGUIInstancePID(resolved); pid && *pid != self) {
        auto application = runningApplication(processes, *pid);
        if (application && isOwnGUIApplication(*application, resolved.bundlePath)) {
            return GUIInstanceRecord{
                *pid, true,
                application->bundlePath ? standardizedPath(*application->bundlePath) : "legacy-unknown",
                "legacy-unknown", WallTime::min()};
        }
    }
    clearGUIInstanceMarkers(resolved, "PID reused or recorded process is not Kavro UI");
    return std::nullopt;
}

void activateExistingGUI(const platform::ProcessTable& processes, std::optional<int32_t> pid,
                         const std::string& reason) {
    if (!pid) {
        if (auto instance = existingGUIInstance(processes, std::nullopt)) pid = instance->pid;
    }
    const std::string skipped = "existing GUI activation skipped reason=" + reason + " pid=-";
    if (!pid || !runningApplication(processes, *pid)) {
        logInfo(tag, skipped);
        return;
    }
    bool activated = processes.activate(*pid);
    logInfo(tag, "existing GUI activation requested pid=" + std::to_string(*pid) +
                     " activated=" + (activated ? "1" : "0") + " reason=" + reason);
}

bool isOwnGUIApplication(const RunningApplication& application,
                         const std::optional<std::string>& bundlePath) {
    // Every role runs the same executable; only a desktop-role process is the desktop application.
    if (!application.isDesktopRole) return false;
    if (application.bundleIdentifier == ownBundleIdentifier()) {
        if (!bundlePath || !application.bundlePath) return true;
        return standardizedPath(*application.bundlePath) == standardizedPath(*bundlePath);
    }
    if (!bundlePath || !application.executablePath) return false;
    return standardizedPath(*application.executablePath) ==
           standardizedPath(joinPath(*bundlePath, std::string("bin/") + kavroExecutableName));
}

bool isLiveGUIInstance(const platform::ProcessTable& processes, const GUIInstanceRecord& record) {
    if (record.pid <= 0 || !processes.isAlive(record.pid)) return false;
    auto application = runningApplication(processes, record.pid);
    if (!application) return false;
    std::optional<std::string> bundlePath;
    if (record.bundlePath != "legacy-unknown") bundlePath = record.bundlePath;
    return isOwnGUIApplication(*application, bundlePath);
}

void terminateExistingGUI(const platform::ProcessTable& processes, int32_t pid, const std::string& reason) {
    logMessage("WARN", tag, "terminating existing GUI pid=" + std::to_string(pid) + " reason=" + reason);
    const auto& table = processes;
    // Signals reach only a process that still runs our executable.
    if (!runningApplication(processes, pid)) {
        table.signal(pid, SIGTERM, kavroExecutableName);
        return;
    }
    if (table.signal(pid, SIGTERM, kavroExecutableName)) return;
    logMessage("WARN", tag,
               "graceful terminate failed pid=" + std::to_string(pid) + "; requesting force terminate");
    table.signal(pid, SIGKILL, kavroExecutableName);
}

bool waitForProcessExit(const platform::ProcessTable& processes, int32_t pid, double timeoutSeconds) {
    const Clock& clock = startupClock();
    const double deadline = clock.uptime() + timeoutSeconds;
    if (pid <= 0) return true;
    const auto& table = processes;
    while (clock.uptime() < deadline && table.isAlive(pid)) sleepForStartup(exitPollSeconds);
    if (!table.isAlive(pid)) return true;
    logMessage("WARN", tag, "existing GUI still running after wait pid=" + std::to_string(pid));
    return false;
}

std::optional<std::string> checkSingleInstanceAtLaunch(const platform::ProcessTable& processes) {
    auto instance = existingGUIInstance(processes, std::nullopt);
    const bool supervised = isSupervisedUILaunch();
    const std::string supervisedText = supervised ? "1" : "0";
    if (!instance) {
        logInfo(tag, "single-instance check ok pid=" + ownPID() + " supervised=" + supervisedText);
        return std::nullopt;
    }
    const std::string pid = std::to_string(instance->pid);
    logMessage("WARN", tag,
               "instance conflict current_pid=" + ownPID() + " current_supervised=" + supervisedText +
                   " existing_pid=" + pid + " existing_supervised=" + (instance->supervised ? "1" : "0") +
                   " existing_version=" + instance->appVersion + " existing_bundle=" + instance->bundlePath);
    if (supervised) {
        activateExistingGUI(processes, instance->pid, "supervised duplicate");
        return "another UI already owns the session";
    }
    if (isStaleOrSupervisedTarget(*instance) ||
        standardizedPath(instance->bundlePath) != standardizedPath(ownAppBundlePath())) {
        terminateExistingGUI(processes, instance->pid, "manual UI replacing stale/supervised target");
        if (waitForProcessExit(processes, instance->pid, replacementWaitSeconds)) {
            logInfo(tag, "existing GUI exited; current UI may continue old_pid=" + pid);
            return std::nullopt;
        }
        activateExistingGUI(processes, instance->pid, "replacement did not converge");
        return "existing UI did not exit; refusing duplicate launch";
    }
    activateExistingGUI(processes, instance->pid, "same manual UI already running");
    return "same UI already running";
}

namespace startup_testing {
void releasePrimaryUILock() {
    int fd = lockDescriptor.exchange(-1);
    if (fd >= 0) ::close(fd);
}
}  // namespace startup_testing

}  // namespace kavro
