#include "platform/linux/systemd/SystemdServiceManager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "base/FileSystem.h"
#include "base/Paths.h"
#include "base/ProcessRunner.h"
#include "base/Text.h"
#include "platform/linux/systemd/SystemdUnits.h"

namespace kavro::platform {

namespace {

constexpr double systemctlTimeoutSeconds = 30.0;
// The administrator has this long to answer the authorization request.
constexpr double authorizationTimeoutSeconds = 300.0;
// pkexec's statuses: the person dismissed the prompt; not authorized (refused, or no way to ask).
constexpr int pkexecDismissed = 126;
constexpr int pkexecNotAuthorized = 127;
// What pkexec says when no authentication agent serves the session.
constexpr const char* pkexecNoAgentText = "No authentication agent found";

// A label handed to systemctl and pkexec as one argument: no path, no option.
bool isJobLabel(const std::string& label) {
    if (label.empty() || label.size() > 200 || label[0] == '-' || label[0] == '.') return false;
    for (char c : label) {
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                             c == '.' || c == '-' || c == '_';
        if (!allowed) return false;
    }
    return true;
}

std::string serviceUnit(const ServiceJob& job) {
    return job.label + ".service";
}

}  // namespace

SystemdServiceManager::SystemdServiceManager(Configuration configuration)
    : configuration_(std::move(configuration)) {}

SystemdServiceManager::Run SystemdServiceManager::run(std::vector<std::string> arguments,
                                                      double timeoutSeconds) const {
    ProcessOptions options;
    options.timeoutSeconds = timeoutSeconds;
    options.maxOutputBytes = 64 * 1024;
    options.mergeStandardError = true;
    const ProcessResult result = runProcess(arguments, options);
    if (!result.launched) return {false, arguments.front() + ": " + std::strerror(result.spawnError)};
    std::string output = sanitizedUTF8(trimmed(result.standardOutput));
    if (result.timedOut) output += std::string(output.empty() ? "" : " | ") + "timeout";
    return {result.succeeded(), output};
}

SystemdServiceManager::Run SystemdServiceManager::systemctl(const ServiceJob& job,
                                                            std::vector<std::string> arguments) const {
    switch (job.scope) {
        case ServiceJobScope::system:
            break;
        case ServiceJobScope::user:
            arguments.insert(arguments.begin(), "--user");
            break;
        case ServiceJobScope::allUsers:
            arguments.insert(arguments.begin(), "--global");
            break;
    }
    arguments.insert(arguments.begin(), configuration_.systemctl);
    return run(std::move(arguments), systemctlTimeoutSeconds);
}

const std::string& SystemdServiceManager::folder(const ServiceJob& job) const {
    switch (job.scope) {
        case ServiceJobScope::system:
            return configuration_.systemFolder;
        case ServiceJobScope::user:
            return configuration_.userFolder;
        case ServiceJobScope::allUsers:
            return configuration_.allUsersFolder;
    }
    return configuration_.systemFolder;
}

bool SystemdServiceManager::needsAdministrator(const ServiceJob& job) {
    return job.scope != ServiceJobScope::user && !configuration_.privileged;
}

std::string SystemdServiceManager::definitionPath(const ServiceJob& job) {
    return joinPath(folder(job), serviceUnit(job));
}

std::optional<std::string> SystemdServiceManager::loadedServiceUnit(const ServiceJob& job) const {
    std::vector<std::string> folders{folder(job)};
    const auto& packages = job.scope == ServiceJobScope::system ? configuration_.systemPackageFolders
                                                                : configuration_.userPackageFolders;
    folders.insert(folders.end(), packages.begin(), packages.end());
    for (const auto& candidate : folders) {
        const std::string path = joinPath(candidate, serviceUnit(job));
        struct stat entry {};
        if (::lstat(path.c_str(), &entry) == 0) return path;
    }
    return std::nullopt;
}

std::optional<std::string> SystemdServiceManager::installedDefinitionPath(const ServiceJob& job) {
    if (!isJobLabel(job.label)) return std::nullopt;
    const auto path = loadedServiceUnit(job);
    if (!path) return std::nullopt;
    // Only a file of its own counts, and a job started by its socket or marker needs those units too.
    const std::string folder = parentPath(*path);
    for (const auto& unit : systemdUnitNames(job)) {
        struct stat entry {};
        if (::lstat(joinPath(folder, unit).c_str(), &entry) != 0 || !S_ISREG(entry.st_mode))
            return std::nullopt;
    }
    return path;
}

ServiceRegistrationStatus SystemdServiceManager::status(const ServiceJob& job) {
    if (!isJobLabel(job.label) || ::access(configuration_.systemctl.c_str(), X_OK) != 0) {
        return ServiceRegistrationStatus::notFound;
    }
    const std::string unit = systemdInstalledUnitNames(job).back();
    if (!pathExists(joinPath(folder(job), unit))) return ServiceRegistrationStatus::notRegistered;
    // is-enabled prints the state even when it exits non-zero.
    const auto lines = split(systemctl(job, {"is-enabled", unit}).output, '\n');
    const std::string state = lines.empty() ? "" : trimmed(lines.front());
    if (state == "enabled" || state == "enabled-runtime" || state == "static" || state == "alias" ||
        state == "indirect" || state == "generated" || state == "transient") {
        return ServiceRegistrationStatus::enabled;
    }
    // An administrator masked it: only an administrator can let it run.
    if (state == "masked" || state == "masked-runtime") return ServiceRegistrationStatus::requiresApproval;
    return ServiceRegistrationStatus::notRegistered;
}

ServiceOperationResult SystemdServiceManager::serviceJob(const std::vector<std::string>& arguments) const {
    const bool asks = !configuration_.privileged;
    if (asks && ::access(configuration_.pkexec.c_str(), X_OK) != 0) {
        return {false,
                "administrator authorization unavailable: " + configuration_.pkexec + " is not installed",
                AdministratorFailure::toolMissing};
    }
    std::vector<std::string> command{configuration_.executable, privilegedServiceJobOption};
    command.insert(command.end(), arguments.begin(), arguments.end());
    if (asks) command.insert(command.begin(), configuration_.pkexec);
    const ProcessResult result = [&] {
        ProcessOptions options;
        options.timeoutSeconds = asks ? authorizationTimeoutSeconds : systemctlTimeoutSeconds;
        options.maxOutputBytes = 64 * 1024;
        options.mergeStandardError = true;
        return runProcess(command, options);
    }();
    if (!result.launched) {
        return {false, command.front() + ": " + std::strerror(result.spawnError),
                asks ? AdministratorFailure::toolMissing : AdministratorFailure::none};
    }
    if (result.succeeded()) return {true, ""};
    std::string output = sanitizedUTF8(trimmed(result.standardOutput));
    if (result.timedOut) {
        if (!asks) return {false, "timeout"};
        return {false, "administrator authorization timed out", AdministratorFailure::timedOut};
    }
    const std::string said = output.empty() ? "" : ": " + output;
    if (asks && result.exitStatus == pkexecDismissed)
        return {false, "administrator authorization dismissed" + said, AdministratorFailure::dismissed};
    if (asks && result.exitStatus == pkexecNotAuthorized) {
        if (output.find(pkexecNoAgentText) != std::string::npos) {
            return {false, "administrator authorization unavailable: no authentication agent" + said,
                    AdministratorFailure::noAgent};
        }
        return {false, "administrator authorization refused" + said, AdministratorFailure::refused};
    }
    return {false, output.empty() ? "status=" + std::to_string(result.exitStatus) : output};
}

ServiceOperationResult SystemdServiceManager::setKeepAliveMarker(bool enabled) {
    return serviceJob({keepAliveMarkerJobOperation, enabled ? "on" : "off"});
}

ServiceOperationResult SystemdServiceManager::registerService(const ServiceJob& job) {
    if (!isJobLabel(job.label)) return {false, "invalid job label"};
    if (job.retired) return {false, "job " + job.label + " of an earlier version is never registered"};
    if (needsAdministrator(job)) return serviceJob({"install", job.label});
    const std::string& target = folder(job);
    if (auto failure = createDirectories(target)) return {false, target + ": " + failure->description};
    for (const auto& unit : systemdUnitFiles(job, configuration_.executable)) {
        if (auto failure = writeFileAtomically(joinPath(target, unit.name), unit.text, 0644)) {
            return {false, joinPath(target, unit.name) + ": " + failure->description};
        }
    }
    // Every user's manager reads its units when it starts; there is none to reload or start now.
    const bool running = job.scope != ServiceJobScope::allUsers;
    if (running) {
        if (Run reloaded = systemctl(job, {"daemon-reload"}); !reloaded.ok) return {false, reloaded.output};
    }
    std::vector<std::string> arguments{"enable"};
    if (running) arguments.push_back("--now");
    for (const auto& unit : systemdInstalledUnitNames(job)) arguments.push_back(unit);
    if (Run enabled = systemctl(job, arguments); !enabled.ok) return {false, enabled.output};
    return {true, ""};
}

ServiceOperationResult SystemdServiceManager::unregisterService(const ServiceJob& job) {
    if (!isJobLabel(job.label)) return {false, "invalid job label"};
    const std::string& target = folder(job);
    std::vector<std::string> present;
    for (const auto& unit : systemdUnitNames(job)) {
        if (pathExists(joinPath(target, unit))) present.push_back(unit);
    }
    if (present.empty()) return {true, ""};
    if (needsAdministrator(job)) return serviceJob({"remove", job.label});
    const bool running = job.scope != ServiceJobScope::allUsers;
    std::vector<std::string> arguments{"disable"};
    if (running) arguments.push_back("--now");
    arguments.insert(arguments.end(), present.begin(), present.end());
    if (Run disabled = systemctl(job, arguments); !disabled.ok) return {false, disabled.output};
    for (const auto& unit : present) {
        if (!removeFile(joinPath(target, unit))) {
            return {false, joinPath(target, unit) + ": " + std::strerror(errno)};
        }
    }
    if (running) {
        if (Run reloaded = systemctl(job, {"daemon-reload"}); !reloaded.ok) return {false, reloaded.output};
    }
    return {true, ""};
}

std::optional<std::string> SystemdServiceManager::packageInstalledDefinition(const ServiceJob& job) {
    // The first definition found is the one the manager uses; only a file of its own can be a package's.
    const auto path = loadedServiceUnit(job);
    struct stat entry {};
    if (!path || ::lstat(path->c_str(), &entry) != 0 || !S_ISREG(entry.st_mode)) return std::nullopt;
    auto text = readFile(*path, 1u << 20);
    if (text && systemdUnitBoolean(*text, installerManagedUnitKey) == std::optional<bool>(true)) return path;
    return std::nullopt;
}

std::vector<ServiceDefinitionFile> SystemdServiceManager::definitionFiles(const ServiceJob& job,
                                                                          const std::string& executable) {
    std::vector<ServiceDefinitionFile> files;
    for (const auto& unit : systemdUnitFiles(job, executable)) files.push_back({unit.name, unit.text});
    return files;
}

std::optional<ServiceDefinition> SystemdServiceManager::parseDefinition(const std::string& text) {
    return parseSystemdServiceUnit(text);
}

}  // namespace kavro::platform
