// Registration of this installation's background jobs with the machine's
// service manager: the state of a job, registering it (its definition is
// written and the job then starts when the manager's conditions say so) and
// unregistering it (which stops it and removes the definition). A job is
// described by what it runs and when, never by a file of the manager's own
// format; the implementation writes that. Jobs of the whole machine need an
// administrator: a process without root asks for one. Blocking; the Linux
// implementation runs systemctl (and pkexec) with argument vectors.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavro::platform {

// The registration scale of the platform's service management.
enum class ServiceRegistrationStatus { notRegistered = 0, enabled = 1, requiresApproval = 2, notFound = 3 };

// "not-registered", "enabled", "requires-approval", "not-found".
std::string_view serviceRegistrationStatusText(ServiceRegistrationStatus status);

// Why a change that needs an administrator was not made.
enum class AdministratorFailure {
    none,
    // The caller may not show the administrator's prompt now; nothing was asked.
    notAsked,
    // No program to ask with is installed.
    toolMissing,
    // Nothing in the desktop session can show the prompt.
    noAgent,
    // The person closed the prompt.
    dismissed,
    // The administrator's answer was no (or the password failed).
    refused,
    // The prompt went unanswered.
    timedOut,
};

// "not-asked", "tool-missing", "no-agent", "dismissed", "refused", "timed-out" ("none").
std::string_view administratorFailureText(AdministratorFailure failure);

struct ServiceOperationResult {
    bool ok = false;
    std::string error;  // the manager's text when not ok
    // Set when an administrator's approval was wanted and not had.
    AdministratorFailure administrator = AdministratorFailure::none;

    bool operator==(const ServiceOperationResult&) const = default;
};

// Whose job it is: a daemon of the machine, the calling user's own agent, or
// an agent that runs in every user's session (the login screen's included).
enum class ServiceJobScope { system, user, allUsers };

// When the manager starts the job again after it ended.
enum class ServiceJobKeepAlive {
    never,
    afterFailure,
    // Started and kept running while the marker file exists; a job that keeps
    // ending is held back by the manager's start limit.
    whileMarkerExists,
};

// The optional texts default to empty explicitly, so that a table of jobs may leave them out.
struct ServiceJob {
    std::string label;  // "com.brenlow.kavro.usb-server"
    ServiceJobScope scope = ServiceJobScope::system;
    std::string description;
    // After the installation's executable: the role option.
    std::vector<std::string> arguments;
    // Started by its first client on this socket, relative to the manager's
    // runtime folder ("kavro/usb-server.sock"); empty: started at boot or login.
    std::string socket{};
    uint32_t socketMode = 0600;
    ServiceJobKeepAlive keepAlive = ServiceJobKeepAlive::never;
    std::string keepAliveMarker{};
    int throttleSeconds = 0;  // the least time between two starts
    // The kind of session the job belongs to ("Aqua": a person's graphical
    // session, "LoginWindow": the login screen); empty: any.
    std::string sessionType{};
    // Processes the job starts outlive it (an application it opens).
    bool keepsStartedProcesses = false;
    // The definition says that this program, not a package, installed it.
    bool marksInstaller = false;
    // A definition of an earlier version: only ever unregistered.
    bool retired = false;

    bool operator==(const ServiceJob&) const = default;
};

// One file of a job's definition.
struct ServiceDefinitionFile {
    std::string name;
    std::string text;

    bool operator==(const ServiceDefinitionFile&) const = default;
};

// What an installed main definition file says, read back.
struct ServiceDefinition {
    // The executable first.
    std::vector<std::string> programArguments;
    // Started with its manager (at boot or login).
    bool runAtLoad = false;
    // Started again whenever it ends...
    bool keepAlive = false;
    // ...while this file exists (empty: always).
    std::string keepAliveMarker;
    int throttleSeconds = 0;
    std::vector<std::string> sessionTypes;
    // None when the definition does not say.
    std::optional<bool> installerManaged;

    bool operator==(const ServiceDefinition&) const = default;
};

class ServiceManager {
  public:
    virtual ~ServiceManager() = default;
    // notFound: there is no manager to ask.
    virtual ServiceRegistrationStatus status(const ServiceJob& job) = 0;
    virtual ServiceOperationResult registerService(const ServiceJob& job) = 0;
    virtual ServiceOperationResult unregisterService(const ServiceJob& job) = 0;
    // Registering or unregistering the job asks for an administrator (a job of the
    // whole machine, from a process without root).
    virtual bool needsAdministrator(const ServiceJob&) { return false; }
    // Where this installation writes the job's definition (whether it is there or not).
    virtual std::string definitionPath(const ServiceJob& job) = 0;
    // The main definition the manager runs the job from, whoever installed it (this
    // installation's folder first, then a package's), with the job's other files
    // beside it; none when the job is not installed.
    virtual std::optional<std::string> installedDefinitionPath(const ServiceJob& job) = 0;
    // The definition a package installed for the job, marked as such: this
    // installation never registers, unregisters or rewrites it.
    virtual std::optional<std::string> packageInstalledDefinition(const ServiceJob& job) = 0;
    // The files that define the job for an executable, the main one last:
    // what registering writes, for callers that write them elsewhere.
    virtual std::vector<ServiceDefinitionFile> definitionFiles(const ServiceJob& job,
                                                               const std::string& executable) = 0;
    // A main definition file's text read back; none when it is not one.
    virtual std::optional<ServiceDefinition> parseDefinition(const std::string& text) = 0;
    // The main definition file at a path read back (up to 1 MiB of it); none
    // when it is missing, unreadable or not one.
    std::optional<ServiceDefinition> readDefinition(const std::string& path);
    // Writes or removes the machine's keep-alive marker, which only root may
    // write: a process without root has an administrator approve it.
    virtual ServiceOperationResult setKeepAliveMarker(bool enabled) = 0;
};

// The sub-command through which a process without root has an administrator
// register a machine-wide job, `kavro --service-job install|remove <label>`,
// or switch the keep-alive marker, `kavro --service-job keepalive on|off`.
inline constexpr const char* privilegedServiceJobOption = "--service-job";
inline constexpr const char* keepAliveMarkerJobOperation = "keepalive";

}  // namespace kavro::platform
