#include "platform/linux/systemd/SystemctlJobControl.h"

#include <unistd.h>

#include <cstring>

#include "base/ProcessRunner.h"
#include "base/Text.h"
#include "platform/linux/systemd/SystemdUnits.h"

namespace kavro::platform {

namespace {

// A login name as the password database allows it: nothing an argument could turn into an option or a host.
bool isUserName(const std::string& name) {
    if (name.empty() || name.size() > 64 || name[0] == '-') return false;
    for (char c : name) {
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                             c == '_' || c == '-' || c == '.';
        if (!allowed) return false;
    }
    return true;
}

std::string entryUnit(const ServiceJob& job) {
    if (!job.socket.empty()) return job.label + ".socket";
    if (job.keepAlive == ServiceJobKeepAlive::whileMarkerExists) return job.label + ".path";
    return job.label + ".service";
}

}  // namespace

SystemctlJobControl::SystemctlJobControl(Configuration configuration)
    : configuration_(std::move(configuration)) {}

std::optional<std::vector<std::string>> SystemctlJobControl::scopeArguments(
    const ServiceDomain& domain) const {
    if (domain.system) return std::vector<std::string>{};
    if (domain.uid == configuration_.euid) return std::vector<std::string>{"--user"};
    if (!isUserName(domain.userName)) return std::nullopt;
    return std::vector<std::string>{"--user", "--machine=" + domain.userName + "@.host"};
}

ServiceControlResult SystemctlJobControl::run(const ServiceDomain& domain, std::vector<std::string> arguments,
                                              double timeoutSeconds) const {
    ServiceControlResult result;
    const auto scope = scopeArguments(domain);
    if (!scope) {
        result.launchError = "invalid user name " + domain.userName;
        return result;
    }
    arguments.insert(arguments.begin(), scope->begin(), scope->end());
    result.arguments = arguments;
    arguments.insert(arguments.begin(), configuration_.systemctl);
    ProcessOptions options;
    options.timeoutSeconds = timeoutSeconds;
    options.terminateGraceSeconds = 0.5;
    options.maxOutputBytes = 64 * 1024;
    options.mergeStandardError = true;
    const ProcessResult process = runProcess(arguments, options);
    result.launched = process.launched;
    if (!process.launched) {
        result.launchError = configuration_.systemctl + ": " + std::strerror(process.spawnError);
        return result;
    }
    result.status = process.exitStatus;
    result.timedOut = process.timedOut;
    result.output = sanitizedUTF8(trimmed(process.standardOutput));
    return result;
}

ServiceControlResult SystemctlJobControl::isDomainReady(const ServiceDomain& domain, double timeoutSeconds) {
    if (domain.system) return run(domain, {"is-system-running"}, timeoutSeconds);
    // A user's manager is the system's unit user@<uid>.service.
    return run(ServiceDomain::machine(), {"is-active", "user@" + std::to_string(domain.uid) + ".service"},
               timeoutSeconds);
}

ServiceControlResult SystemctlJobControl::isLoaded(const ServiceJob& job, const ServiceDomain& domain,
                                                   double timeoutSeconds) {
    return run(domain, {"is-active", entryUnit(job)}, timeoutSeconds);
}

ServiceControlResult SystemctlJobControl::load(const ServiceDomain& domain, double timeoutSeconds) {
    return run(domain, {"daemon-reload"}, timeoutSeconds);
}

ServiceControlResult SystemctlJobControl::enable(const ServiceJob& job, const ServiceDomain& domain,
                                                 double timeoutSeconds) {
    std::vector<std::string> arguments{"enable"};
    for (const auto& unit : systemdInstalledUnitNames(job)) arguments.push_back(unit);
    return run(domain, std::move(arguments), timeoutSeconds);
}

ServiceControlResult SystemctlJobControl::kickstart(const ServiceJob& job, const ServiceDomain& domain,
                                                    bool restart, double timeoutSeconds) {
    std::vector<std::string> arguments{restart ? "restart" : "start", entryUnit(job)};
    // The path unit starts the service only when the marker appears; a kickstart starts it now.
    if (job.keepAlive == ServiceJobKeepAlive::whileMarkerExists && job.socket.empty())
        arguments.push_back(job.label + ".service");
    return run(domain, std::move(arguments), timeoutSeconds);
}

ServiceControlResult SystemctlJobControl::unload(const ServiceJob& job, const ServiceDomain& domain,
                                                 double timeoutSeconds) {
    std::vector<std::string> arguments{"disable", "--now"};
    for (const auto& unit : systemdUnitNames(job)) arguments.push_back(unit);
    return run(domain, std::move(arguments), timeoutSeconds);
}

}  // namespace kavro::platform
