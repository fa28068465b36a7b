// What the desktop application asks of the start-up services (the background
// jobs that keep the link served before login and restart the application):
// their status, turning them on and off, the development pause, the stored
// launch-at-login choice, the launch-time maintenance and the disk-encryption
// state that decides cold-boot remote access. One per process, made by the
// process's entry; its operations are serialised by operationLock(), which
// callers also hold around a change and the status read that follows it.
// Blocking; any thread. Failures are log lines; callers read the outcome from
// a fresh startupStatus().
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "platform/ServiceManager.h"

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

enum class DiskEncryptionState { on = 0, off = 1, unknown = 2 };

class StartupServiceManager {
  public:
    virtual ~StartupServiceManager() = default;

    virtual StartupServiceStatus startupStatus() = 0;
    // The launch-time maintenance, in this order: the USB link service's job,
    // the session server's agent kept unregistered, then the default policy
    // (start-up turned on while the user has made no explicit choice).
    virtual void registerUSBServer() = 0;
    virtual void unregisterSessionServerAgent() = 0;
    virtual StartupServiceStatus applyDefaultStartupPolicy() = 0;
    // Start-up as a whole; called with operationLock() held.
    virtual void enableStartupServices() = 0;
    virtual void disableStartupServices() = 0;
    // Why the running installation cannot serve as the target of start-up jobs, if it cannot.
    virtual std::optional<std::string> applicationsLocationError() = 0;
    // One line for the log, and the state it says.
    virtual std::string diskEncryptionStatusOutput() = 0;
    virtual DiskEncryptionState diskEncryptionState() = 0;
    // The stored explicit choice, else the enabled flag of the user's start-up record, else true.
    virtual bool launchAtLoginPreference() = 0;
    virtual void recordExplicitPreference(bool enabled) = 0;
    virtual void pauseRegisteredJobsForDevelopment() = 0;
    virtual void resumeRegisteredJobsAfterDevelopmentPause() = 0;

    std::recursive_mutex& operationLock() { return operationLock_; }

  private:
    std::recursive_mutex operationLock_;
};

// "not-registered", "enabled", "requires-approval", "not-found".
std::string serviceStatusLabel(platform::ServiceRegistrationStatus status);

inline constexpr const char* explicitStartupPreferenceKey = "kavro.startup.explicitPreference";

}  // namespace kavro
