#include "services/RoleSupport.h"

#include <unistd.h>

#include <cmath>
#include <cstdint>

#include "runtime/Logger.h"

namespace kavro {

RegisteredBundle compareRegisteredBundle(const StartupUserConfiguration& configuration,
                                         const std::string& currentPath) {
    if (!configuration.bundlePath || *configuration.bundlePath != currentPath) return RegisteredBundle::stale;
    if (configuration.appVersion != std::optional<std::string>(kavroBuildVersion))
        return RegisteredBundle::versionDrift;
    return RegisteredBundle::current;
}

std::string staleRegisteredPathText(const StartupUserConfiguration& configuration,
                                    const std::string& currentPath) {
    return "stale registered path configured_path=" + orDash(configuration.bundlePath) +
           " current_path=" + currentPath + " configured_version=" + orDash(configuration.appVersion) +
           " current_version=" + kavroBuildVersion + " action=exit-success";
}

std::string versionDriftText(const StartupUserConfiguration& configuration, const std::string& currentPath) {
    return "same-bundle version drift accepted configured_version=" + orDash(configuration.appVersion) +
           " current_version=" + kavroBuildVersion + " path=" + currentPath + " action=continue";
}

bool acceptsRunningBundle(const StartupUserConfiguration& configuration, const std::string& currentPath,
                          const char* tag) {
    switch (compareRegisteredBundle(configuration, currentPath)) {
        case RegisteredBundle::current:
            return true;
        case RegisteredBundle::versionDrift:
            logMessage("WARN", tag, versionDriftText(configuration, currentPath));
            return true;
        case RegisteredBundle::stale:
            break;
    }
    return false;
}

std::string orDash(const std::optional<std::string>& value) {
    return value && !value->empty() ? *value : "-";
}

std::string millisecondsText(double seconds) {
    return std::to_string(static_cast<int64_t>(std::trunc(seconds * 1000.0)));
}

void flushLogAndExit(int status) {
    flushLogQueueWithin(logFlushAtExitSeconds);
    ::_exit(status);
}

}  // namespace kavro
