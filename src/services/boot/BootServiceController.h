// The boot service's coordinator: one per process, on the main thread. It
// restores the start-up marker, checks that the registered installation is
// this one, keeps the background jobs loaded (the USB link service's, and the
// configured user's supervisor agent once that user's service manager runs),
// and once a second looks at the console and at the login-window helper: it
// records when the helper is late at the login screen, and after a login
// sends the helper SIGTERM once the desktop application has asked for the
// link. It hosts no pipeline and binds no port. Every decision is a stage
// line of the log. Its end is always an orderly exit with status 0.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/Executor.h"
#include "platform/ProcessTable.h"
#include "platform/ServiceJobControl.h"
#include "platform/ServiceManager.h"
#include "services/RoleController.h"
#include "startup/ConsoleUser.h"
#include "startup/StartupConfiguration.h"

namespace kavro {

struct BootServiceDependencies {
    // The main thread: the tick timer runs here.
    std::shared_ptr<Executor> executor;
    std::function<ConsoleUserSnapshot()> consoleUser;
    std::function<std::optional<int32_t>(const OptionalStartupConfiguration&)> loginWindowHelperPID;
    std::function<bool(const OptionalStartupConfiguration&)> uiHandoffRequest;
    std::function<std::optional<std::string>(const OptionalStartupConfiguration&)> readLoginWindowStatus;
    std::function<void(const OptionalStartupConfiguration&, const std::string& state,
                       const std::string& detail)>
        writeLoginWindowStatus;
    std::function<bool(const OptionalStartupConfiguration&)> isPauseActive;
    std::function<void(const OptionalStartupConfiguration&)> removeBootServicePIDMarker;
    // The running installation.
    std::function<std::string()> ownBundlePath;
    std::function<std::string()> diskEncryptionStatusOutput;
    std::function<std::string()> currentLogFilePath;
    std::shared_ptr<const platform::ProcessTable> processes;
    std::shared_ptr<platform::ServiceManager> serviceManager;
    std::shared_ptr<platform::ServiceJobControl> jobControl;
    // Called once, after the log is written; nothing runs after it.
    std::function<void(int status)> exitProcess;
    int32_t pid = 0;
    uint32_t uid = 0;
    uint32_t euid = 0;
};

class BootServiceController
    : public RoleController<BootServiceController, OptionalStartupConfiguration, BootServiceDependencies> {
  public:
    static constexpr double tickSeconds = 1.0;
    static constexpr double loginWindowHelperStartupGrace = 5.0;
    static constexpr double heartbeatSeconds = 60.0;
    static constexpr double missingHelperWarningSeconds = 10.0;
    static constexpr double uiReadyWaitLogSeconds = 2.0;
    static constexpr double rootServerRepairSeconds = 3.0;
    static constexpr double uiSupervisorRepairSeconds = 2.0;
    static constexpr double loginWindowObservationSeconds = 10.0;
    // The service manager's tool has this long per call.
    static constexpr double serviceControlTimeoutSeconds = 30.0;

    void start();
    void tick(const std::string& reason);
    void handleTerminationSignal(int signal);

    // The boot-time repairs.
    void repairUISupervisorAgent(const std::string& trigger);
    void repairRootServerDaemon(const std::string& trigger);
    void ensureUISupervisorLoaded(const ConsoleUserSnapshot& session, const std::string& trigger);
    void observeLoginWindowJobs(const std::string& trigger);

    void logBootDiagnostic(const std::string& stage, const std::string& reason);

  private:
    friend RoleController;
    using RoleController::RoleController;

    // False when it ended the process.
    bool exitIfSuppressed(const std::string& reason);
    bool validateRegisteredBundle();
    void restoreStartupMarker();
    void signalHelper(int32_t pid, double age);
    void loginWindowGrace(const ConsoleUserSnapshot& session, const std::string& reason);
    std::string configuredExecutable() const;
    platform::ServiceDomain userDomain(const ConsoleUserSnapshot& session) const;

    std::optional<ConsoleUserSnapshot> lastSession_;
    double lastHeartbeat_ = std::numeric_limits<double>::lowest();
    double lastMissingHelperWarning_ = std::numeric_limits<double>::lowest();
    std::optional<int32_t> lastHelperStopPID_;
    std::optional<double> graphicalUserDetectedAt_;
    double lastUIReadyWaitLog_ = std::numeric_limits<double>::lowest();
    bool didLogInitialHelperState_ = false;
    std::optional<int32_t> lastDiagnosticHelperPID_;
    std::optional<double> loginWindowDetectedAt_;
    bool didPublishHelperStarting_ = false;
    double lastUISupervisorRepair_ = std::numeric_limits<double>::lowest();
    bool didPrepareUISupervisorDefinition_ = false;
    double lastRootServerRepair_ = std::numeric_limits<double>::lowest();
    double lastLoginWindowHelperRepair_ = std::numeric_limits<double>::lowest();
};

// "user=<name or -> uid=<uid> gid=<gid> graphical=<0|1>".
std::string bootSessionSummary(const ConsoleUserSnapshot& snapshot);

// True when the process's arguments name one of the login-window roles.
bool isLoginWindowRoleProcess(const platform::ProcessInfo& process);

}  // namespace kavro
