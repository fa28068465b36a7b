// The user-interface supervisor: one per process, on the main thread. Once a
// second it looks for a running desktop application of its user; when there
// is none and the user has not quit it in this boot, it opens a new one with
// "--supervised-ui" (backing off 1, 3, 10 and then 30 s after launches that
// died), and it asks a freshly launched instance to repair the presentation
// of its window for its first 12 s. It ends (status 0) on a recorded
// power-off, a development pause, a registration of another installation, or
// SIGTERM/SIGINT. Whether it runs at all is its job's business.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "base/Executor.h"
#include "platform/ApplicationLauncher.h"
#include "platform/DistributedNotifications.h"
#include "services/RoleController.h"
#include "startup/StartupConfiguration.h"
#include "startup/StartupMarkers.h"

namespace kavro {

struct UISupervisorDependencies {
    std::shared_ptr<Executor> executor;
    std::function<bool(const OptionalStartupConfiguration&)> isPauseActive;
    std::function<bool(const OptionalStartupConfiguration&)> hasSystemTerminationMarker;
    std::function<bool(const OptionalStartupConfiguration&)> hasUserQuitMarker;
    std::function<std::optional<GUIInstanceRecord>(const OptionalStartupConfiguration&)> existingGUIInstance;
    std::function<void(const OptionalStartupConfiguration&)> removeStaleGUIInstanceMarker;
    std::function<std::string()> ownBundlePath;
    std::shared_ptr<platform::ApplicationLauncher> launcher;
    // Asks a process this supervisor launched to end.
    std::function<void(int32_t pid)> terminateApplication;
    std::shared_ptr<platform::DistributedNotificationCenter> notifications;
    std::function<std::string()> currentLogFilePath;
    // Called once, after the log is written; nothing runs after it.
    std::function<void(int status)> exitProcess;
    int32_t pid = 0;
};

class UISupervisorController
    : public RoleController<UISupervisorController, StartupUserConfiguration, UISupervisorDependencies> {
  public:
    static constexpr double tickSeconds = 1.0;
    static constexpr double heartbeatSeconds = 60.0;
    static constexpr double launchHoldSeconds = 5.0;
    static constexpr double startedHoldSeconds = 3.0;
    // A launch that has not reported by then counts as failed.
    static constexpr double launchTimeoutSeconds = 30.0;
    static constexpr double presentationWindowSeconds = 12.0;
    static constexpr double nudgeIntervalSeconds = 1.5;

    void start();
    void tick(const std::string& reason);
    void launchUI(const std::string& reason);
    void scheduleRetry();
    void nudgePresentation(int32_t pid, const std::string& reason);
    void handleTerminationSignal(int signal);

    bool launchInFlight() const { return launchInFlight_; }
    int launchAttempts() const { return launchAttempts_; }
    std::optional<int32_t> launchedApplication() const { return launchedApplication_; }

  private:
    friend RoleController;
    using RoleController::RoleController;

    void exit();
    bool verifyRegisteredBundle();
    void launchCompleted(uint64_t launch, std::optional<int32_t> pid, const std::string& error,
                         const std::string& path);

    std::optional<int32_t> launchedApplication_;
    bool launchInFlight_ = false;
    uint64_t launchSerial_ = 0;
    TimerHandle launchTimeout_;
    int launchAttempts_ = 0;
    double nextLaunchDate_ = std::numeric_limits<double>::lowest();
    std::string lastState_;
    double lastHeartbeat_ = std::numeric_limits<double>::lowest();
    bool isTerminating_ = false;
    std::optional<int32_t> observedSupervisedUIPID_;
    std::optional<double> supervisedUIFirstSeenAt_;
    double lastPresentationRepairNudge_ = std::numeric_limits<double>::lowest();
    bool lastGraphicalSession_ = true;
};

// The back-off after launches that started and died: 1, 1, 3, 10, then 30 s.
double supervisorRetryDelaySeconds(int launchAttempts);

inline constexpr const char* startupPresentationRepairNotificationName =
    "com.brenlow.kavro.ui.startup-presentation-repair";
inline constexpr const char* launchedBySupervisorVariable = "KAVRO_LAUNCHED_BY_SUPERVISOR";

}  // namespace kavro
