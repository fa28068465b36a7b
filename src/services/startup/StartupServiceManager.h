// The desktop application's one place for its background jobs: the job
// registrations (boot service, USB link service, session server, older
// agents) through the machine's service manager, the start-up status
// snapshot, enabling and disabling start-up as a whole, the development pause
// and resume, the default policy with the user's stored choice, and the disk
// encryption probe. Every operation runs on the caller's thread and is
// serialised by one recursive lock; failures are log lines, never thrown, and
// callers read the outcome from startupStatus().
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/ServiceManager.h"
#include "platform/UserDefaults.h"
#include "services/startup/StartupAgent.h"
#include "startup/StartupConfiguration.h"

namespace kavro {

struct StartupServiceStatus {
    // Start-up is fully in place: login-window agent and supervisor agent
    // valid, the record enabled and the keep-alive marker present.
    bool enabled = false;
    bool requiresApproval = false;
    platform::ServiceRegistrationStatus daemon = platform::ServiceRegistrationStatus::notRegistered;
    platform::ServiceRegistrationStatus loginWindow = platform::ServiceRegistrationStatus::notRegistered;
    platform::ServiceRegistrationStatus agent = platform::ServiceRegistrationStatus::notRegistered;
    platform::ServiceRegistrationStatus usbServer = platform::ServiceRegistrationStatus::notRegistered;
    platform::ServiceRegistrationStatus sessionServer = platform::ServiceRegistrationStatus::notRegistered;

    bool operator==(const StartupServiceStatus&) const = default;
};

struct StartupServiceDependencies {
    std::shared_ptr<platform::ServiceManager> serviceManager;
    std::shared_ptr<StartupAgent> userUISupervisorAgent;
    std::shared_ptr<StartupAgent> loginWindowSystemAgent;
    std::function<bool()> isDevelopmentBundle;
    // The running installation (the folder above bin/kavro).
    std::function<std::string()> ownBundlePath;
    std::function<std::string()> diskEncryptionStatusOutput;
    // The user's settings file.
    std::function<platform::UserDefaults()> userDefaults;
};

// The outcome of the tray's start-up switch.
struct StartupSwitchResult {
    StartupServiceStatus status;
    // Set when an enable was refused for the installation's location; the menu shows it.
    std::optional<std::string> locationError;
};

class StartupServiceManager {
  public:
    // Missing members take the system's: systemd, the start-up debug guard, the disk probe, the
    // standard user defaults; missing agents are unavailable ones.
    explicit StartupServiceManager(StartupServiceDependencies dependencies = {});

    std::recursive_mutex& operationLock() { return operationLock_; }

    // The job table and its primitives.
    StartupServiceStatus startupStatus();
    void registerUSBServer();
    void unregisterSessionServerAgent();
    // None when this installation may register start-up services, else why not.
    std::optional<std::string> applicationsLocationError() const;
    void registerJob(const platform::ServiceJob& job, const std::string& reason);
    void unregisterJob(const platform::ServiceJob& job, const std::string& reason);
    // The definition a reason tag names, where this installation writes it; none for an unknown tag.
    std::optional<std::string> embeddedDefinitionPath(const std::string& reason);
    bool isPackageInstalled(const std::string& reason);
    void logEmbeddedDefinitionPreflight();

    // Start-up as a whole; called with operationLock() held.
    void enableStartupServices();
    void disableStartupServices();

    // The development pause.
    void pauseRegisteredJobsForDevelopment();
    void resumeRegisteredJobsAfterDevelopmentPause();

    // The policy and the user's choice.
    void recordExplicitPreference(bool enabled);
    bool launchAtLoginPreference();
    StartupServiceStatus applyDefaultStartupPolicy();

    // The tray's start-with-the-system switch: records the choice, then (unless
    // an enable is refused for the location) enables or disables under the lock.
    StartupSwitchResult setStartupEnabled(bool enabled);

    // The disk encryption probe (one line for the log) and its state.
    std::string diskEncryptionStatusOutput() const;

  private:
    OptionalStartupConfiguration storedConfiguration() const;
    // The current user's record for the running installation.
    StartupUserConfiguration currentRecord(bool enabled) const;
    platform::ServiceRegistrationStatus jobStatusCountingPackage(const platform::ServiceJob& job);

    std::recursive_mutex operationLock_;
    StartupServiceDependencies dependencies_;
};

// "not-registered", "enabled", "requires-approval", "not-found".
std::string serviceStatusLabel(platform::ServiceRegistrationStatus status);

// The folders an installation must lie in before it may register jobs that
// run as root: the system prefix /usr (or below it) or a folder below /opt.
bool isInsideInstallationFolders(const std::string& path);

inline constexpr const char* explicitStartupPreferenceKey = "kavro.startup.explicitPreference";

}  // namespace kavro
