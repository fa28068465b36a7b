#include "platform/linux/SystemdServiceManager.h"

#include <unistd.h>

#include <cstring>

#include "base/FileSystem.h"
#include "base/Paths.h"
#include "base/ProcessRunner.h"
#include "base/Text.h"

namespace kavro::platform {

namespace {

constexpr double systemctlTimeoutSeconds = 30.0;
constexpr const char* unitSuffixes[] = {".service", ".socket", ".timer", ".path"};

std::string stem(const std::string& unit) {
    const size_t dot = unit.rfind('.');
    return dot == std::string::npos ? unit : unit.substr(0, dot);
}

// A unit name handed to systemctl as one argument: no path, no option.
bool isUnitName(const std::string& unit) {
    return !unit.empty() && unit[0] != '-' && unit.find('/') == std::string::npos && unit.size() <= 255;
}

}  // namespace

std::string_view serviceRegistrationStatusText(ServiceRegistrationStatus status) {
    switch (status) {
        case ServiceRegistrationStatus::notRegistered:
            return "not-registered";
        case ServiceRegistrationStatus::enabled:
            return "enabled";
        case ServiceRegistrationStatus::requiresApproval:
            return "requires-approval";
        case ServiceRegistrationStatus::notFound:
            return "not-found";
    }
    return "unknown";
}

SystemdServiceManager::SystemdServiceManager(std::string systemctlPath, std::string unitFolder)
    : systemctlPath_(std::move(systemctlPath)), unitFolder_(std::move(unitFolder)) {}

SystemdServiceManager::Run SystemdServiceManager::systemctl(std::vector<std::string> arguments) const {
    arguments.insert(arguments.begin(), systemctlPath_);
    ProcessOptions options;
    options.timeoutSeconds = systemctlTimeoutSeconds;
    options.maxOutputBytes = 64 * 1024;
    const ProcessResult result = runProcess(arguments, options);
    if (!result.launched) return {false, systemctlPath_ + ": " + std::strerror(result.spawnError)};
    std::string output = trimmed(result.standardOutput);
    const std::string error = trimmed(result.standardError);
    if (!error.empty()) output += (output.empty() ? "" : " ") + error;
    return {result.succeeded(), sanitizedUTF8(output)};
}

std::vector<std::string> SystemdServiceManager::jobFiles(const std::string& unit) const {
    std::vector<std::string> files;
    for (const char* suffix : unitSuffixes) {
        const std::string name = stem(unit) + suffix;
        if (name != unit && pathExists(joinPath(unitFolder_, name)))
            files.push_back(joinPath(unitFolder_, name));
    }
    files.push_back(joinPath(unitFolder_, unit));
    return files;
}

ServiceRegistrationStatus SystemdServiceManager::status(const std::string& unit) {
    if (!isUnitName(unit) || !pathExists(joinPath(unitFolder_, unit)) ||
        ::access(systemctlPath_.c_str(), X_OK) != 0)
        return ServiceRegistrationStatus::notFound;
    // is-enabled prints the state even when it exits non-zero.
    const auto lines = split(systemctl({"is-enabled", unit}).output, '\n');
    const std::string state = lines.empty() ? "" : trimmed(lines.front());
    if (state == "enabled" || state == "enabled-runtime" || state == "static" || state == "alias" ||
        state == "indirect" || state == "generated" || state == "transient") {
        return ServiceRegistrationStatus::enabled;
    }
    // An administrator masked it: only an administrator can let it run.
    if (state == "masked" || state == "masked-runtime") return ServiceRegistrationStatus::requiresApproval;
    return ServiceRegistrationStatus::notRegistered;
}

ServiceOperationResult SystemdServiceManager::registerService(const std::string& unit) {
    if (!isUnitName(unit) || !pathExists(joinPath(unitFolder_, unit)))
        return {false, "no definition " + joinPath(unitFolder_, unit)};
    std::vector<std::string> files = jobFiles(unit);
    const std::string main = files.back();
    files.pop_back();
    for (const auto& file : files) {
        Run linked = systemctl({"link", file});
        if (!linked.ok) return {false, linked.output};
    }
    Run enabled = systemctl({"enable", "--now", main});
    if (!enabled.ok) return {false, enabled.output};
    return {true, ""};
}

ServiceOperationResult SystemdServiceManager::unregisterService(const std::string& unit) {
    if (!isUnitName(unit)) return {false, "invalid unit name"};
    std::vector<std::string> arguments{"disable", "--now"};
    for (const auto& file : jobFiles(unit)) arguments.push_back(lastPathComponent(file));
    Run disabled = systemctl(arguments);
    if (!disabled.ok) return {false, disabled.output};
    return {true, ""};
}

}  // namespace kavro::platform
