// The start-up services on this machine: the job registrations (boot
// service, USB link service, session server, older agents) through the
// machine's service manager, the two agents, the start-up records and the
// keep-alive marker, the user's stored choice and the disk encryption probe.
// Every operation runs on the caller's thread under operationLock().
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/PlatformServices.h"
#include "platform/ServiceManager.h"
#include "platform/UserDefaults.h"
#include "services/StartupServiceManager.h"
#include "services/startup/StartupAgent.h"
#include "startup/StartupConfiguration.h"

namespace kavro {

struct StartupServiceDependencies {
    // Required: the platform's service manager.
    std::shared_ptr<platform::ServiceManager> serviceManager;
    // Required unless both agents below are given: what the system's agents use.
    std::shared_ptr<platform::ServiceJobControl> jobControl;
    std::shared_ptr<const platform::ProcessTable> processes;
    std::shared_ptr<StartupAgent> userUISupervisorAgent;
    std::shared_ptr<StartupAgent> loginWindowSystemAgent;
    std::function<bool()> isDevelopmentBundle;
    // The running installation (the folder above bin/kavro).
    std::function<std::string()> ownBundlePath;
    std::function<std::string()> diskEncryptionStatusOutput;
    // The user's settings file.
    std::function<platform::UserDefaults()> userDefaults;
    // The person refused or dismissed the last administrator prompt: the machine's jobs that are not
    // registered wait for their approval. None: never.
    std::function<bool()> isWaitingForApproval;
};

class SystemStartupServiceManager final : public StartupServiceManager {
  public:
    // Missing members other than the service manager take the system's: the start-up debug
    // guard, the disk probe, the standard user defaults; missing agents are unavailable ones.
    explicit SystemStartupServiceManager(StartupServiceDependencies dependencies = {});

    StartupServiceStatus startupStatus() override;
    void registerUSBServer() override;
    void unregisterSessionServerAgent() override;
    StartupServiceStatus applyDefaultStartupPolicy() override;
    void enableStartupServices() override;
    void disableStartupServices() override;
    // None when this installation may register start-up services, else why not.
    std::optional<std::string> applicationsLocationError() override;
    std::string diskEncryptionStatusOutput() override;
    DiskEncryptionState diskEncryptionState() override;
    bool launchAtLoginPreference() override;
    void recordExplicitPreference(bool enabled) override;
    void pauseRegisteredJobsForDevelopment() override;
    void resumeRegisteredJobsAfterDevelopmentPause() override;

    // The job table's primitives.
    void registerJob(const platform::ServiceJob& job, const std::string& reason);
    void unregisterJob(const platform::ServiceJob& job, const std::string& reason);
    // The definition a reason tag names, where this installation writes it; none for an unknown tag.
    std::optional<std::string> embeddedDefinitionPath(const std::string& reason);
    bool isPackageInstalled(const std::string& reason);
    void logEmbeddedDefinitionPreflight();

  private:
    OptionalStartupConfiguration storedConfiguration() const;
    // The current user's record for the running installation.
    StartupUserConfiguration currentRecord(bool enabled) const;
    platform::ServiceRegistrationStatus jobStatusCountingPackage(const platform::ServiceJob& job);
    void synchronizeKeepAliveMarker(bool enabled);

    StartupServiceDependencies dependencies_;
};

// The folders an installation must lie in before it may register jobs that
// run as root: the system prefix /usr (or below it) or a folder below /opt.
bool isInsideInstallationFolders(const std::string& path);

// The system's start-up services on the platform's service manager, job control and process table.
std::shared_ptr<SystemStartupServiceManager> makeSystemStartupServiceManager(
    const platform::PlatformServices& platform, std::function<bool()> isWaitingForApproval = nullptr);

}  // namespace kavro
