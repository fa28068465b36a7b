// What the desktop application asks of the start-up services (the background
// jobs that keep the link served before login and restart the application):
// their status, turning them on and off, the stored launch-at-login choice and
// the disk-encryption state that decides cold-boot remote access. One per
// process, made by the composition root; its operations are serialised by
// operationLock(), which callers also hold around a change and the status
// read that follows it. Blocking; any thread.
#pragma once

#include <mutex>
#include <optional>
#include <string>

namespace kavro {

struct StartupStatus {
    bool enabled = false;
    bool requiresApproval = false;
    // The job statuses as the service manager words them.
    std::string daemon;
    std::string loginWindow;
    std::string agent;
    std::string usbServer;
    std::string sessionServer;

    bool operator==(const StartupStatus&) const = default;
};

enum class DiskEncryptionState { on, off, unknown };

class StartupServiceManager {
  public:
    virtual ~StartupServiceManager() = default;

    virtual StartupStatus startupStatus() = 0;
    // Turns start-up on when the user has made no explicit choice.
    virtual StartupStatus applyDefaultStartupPolicy() = 0;
    // Both report their own failures; judge the outcome by a fresh startupStatus().
    virtual void enableStartupServices() = 0;
    virtual void disableStartupServices() = 0;
    // Why the running installation cannot serve as the target of start-up jobs, if it cannot.
    virtual std::optional<std::string> applicationsLocationError() = 0;
    virtual std::string fileVaultStatusOutput() = 0;
    virtual DiskEncryptionState fileVaultState() = 0;
    // The stored explicit choice, else the enabled flag of the user's start-up record.
    virtual bool launchAtLoginPreference() = 0;
    virtual void recordExplicitPreference(bool enabled) = 0;
    virtual void pauseRegisteredJobsForDevelopment() = 0;
    virtual void resumeRegisteredJobsAfterDevelopmentPause() = 0;
    virtual void registerUSBServer() = 0;
    virtual void unregisterSessionServerAgent() = 0;

    std::recursive_mutex& operationLock() { return operationLock_; }

  private:
    std::recursive_mutex operationLock_;
};

inline constexpr const char* explicitStartupPreferenceKey = "kavro.startup.explicitPreference";

// Until the job management of the background services exists: every job
// reports "unavailable", start-up never becomes enabled (a change is logged as
// not done), the disk-encryption state is unknown, and the launch-at-login
// choice is read and stored where the job management will read it.
class UnavailableStartupServiceManager final : public StartupServiceManager {
  public:
    StartupStatus startupStatus() override;
    StartupStatus applyDefaultStartupPolicy() override;
    void enableStartupServices() override;
    void disableStartupServices() override;
    std::optional<std::string> applicationsLocationError() override;
    std::string fileVaultStatusOutput() override;
    DiskEncryptionState fileVaultState() override;
    bool launchAtLoginPreference() override;
    void recordExplicitPreference(bool enabled) override;
    void pauseRegisteredJobsForDevelopment() override;
    void resumeRegisteredJobsAfterDevelopmentPause() override;
    void registerUSBServer() override;
    void unregisterSessionServerAgent() override;
};

}  // namespace kavro
