// One desktop application per user: the process-wide flock on
// "ui-primary.lock" taken by the entry point before anything of the
// application exists, and the launch-time check against the recorded
// instance. Main thread; the waits block it for at most about 3 s.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/ProcessTable.h"
#include "startup/StartupConfiguration.h"
#include "startup/StartupMarkers.h"

namespace kavro {

// A process as the desktop logic sees it: where it runs from and which role it plays.
struct RunningApplication {
    int32_t pid = 0;
    std::optional<std::string> bundleIdentifier;  // only Kavro executables have one
    std::optional<std::string> bundlePath;
    std::optional<std::string> executablePath;
    bool isDesktopRole = false;
};

// None when no living process has the id (or the system does not describe it to this user).
std::optional<RunningApplication> runningApplication(const platform::ProcessTable& processes, int32_t pid);

bool acquirePrimaryUILock(const platform::ProcessTable& processes);
std::optional<std::string> checkSingleInstanceAtLaunch(const platform::ProcessTable& processes);
std::optional<GUIInstanceRecord> existingGUIInstance(const platform::ProcessTable& processes,
                                                     const OptionalStartupConfiguration& configuration);
void activateExistingGUI(const platform::ProcessTable& processes, std::optional<int32_t> pid,
                         const std::string& reason);
bool isOwnGUIApplication(const RunningApplication& application, const std::optional<std::string>& bundlePath);
bool isLiveGUIInstance(const platform::ProcessTable& processes, const GUIInstanceRecord& record);
void terminateExistingGUI(const platform::ProcessTable& processes, int32_t pid, const std::string& reason);
bool waitForProcessExit(const platform::ProcessTable& processes, int32_t pid, double timeoutSeconds);
bool recordPrimaryUILockOwner(int fd, const std::string& lockPath);

inline constexpr const char* primaryUILockFile = "ui-primary.lock";

namespace startup_testing {
// Closes the process-wide lock descriptor so that a test can take the lock again.
void releasePrimaryUILock();
}  // namespace startup_testing

}  // namespace kavro
