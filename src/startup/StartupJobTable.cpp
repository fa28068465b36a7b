#include "startup/StartupJobTable.h"

#include <stdexcept>

#include "base/FileSystem.h"
#include "base/Paths.h"
#include "startup/ProcessRole.h"
#include "startup/ServerKeepAliveMarker.h"

namespace kavro {

using platform::ServiceJob;
using platform::ServiceJobKeepAlive;
using platform::ServiceJobScope;

std::vector<ServiceJob> startupJobTable() {
    constexpr auto system = ServiceJobScope::system;
    constexpr auto user = ServiceJobScope::user;
    constexpr auto whileMarkerExists = ServiceJobKeepAlive::whileMarkerExists;
    const std::string marker = serverKeepAliveMarkerPath();
    return {
        // A coordinator that runs from boot on; it ends with status 0 when it has nothing to do.
        {.label = bootServiceJobLabel,
         .scope = system,
         .description = "Kavro boot service",
         .arguments = {bootServiceOption},
         .keepAlive = ServiceJobKeepAlive::afterFailure,
         .throttleSeconds = 5},
        // Started by the desktop application's first request; ends by itself when idle.
        {.label = usbServerJobLabel,
         .scope = system,
         .description = "Kavro USB link service",
         .arguments = {rootServerOption},
         .socket = usbServerSocketName,
         .socketMode = 0666},  // every user may connect; the service admits by executable and user
        {.label = sessionServerJobLabel,
         .scope = user,
         .description = "Kavro session server",
         .arguments = {sessionServerOption},
         .socket = sessionServerSocketName,
         .socketMode = 0600},
        {.label = legacyUISupervisorJobLabel,
         .scope = user,
         .description = "Kavro user-interface supervisor",
         .arguments = {uiSupervisorOption},
         .keepAlive = whileMarkerExists,
         .keepAliveMarker = marker,
         .throttleSeconds = 3},
        {.label = legacyLoginWindowJobLabel,
         .scope = user,
         .description = "Kavro login-window helper",
         .arguments = {loginWindowHelperOption},
         .retired = true},
        // Runs in the user's graphical session and keeps the desktop application running; what it
        // opens outlives it.
        {.label = userUISupervisorAgentLabel,
         .scope = user,
         .description = "Kavro user-interface supervisor",
         .arguments = {uiSupervisorOption},
         .keepAlive = whileMarkerExists,
         .keepAliveMarker = marker,
         .throttleSeconds = 3,
         .sessionType = "Aqua",
         .keepsStartedProcesses = true},
        // A service of the machine that serves the link while the login screen shows.
        {.label = loginWindowSystemAgentLabel,
         .scope = system,
         .description = "Kavro login-window helper",
         .arguments = {loginWindowHelperOption},
         .keepAlive = whileMarkerExists,
         .keepAliveMarker = marker,
         .throttleSeconds = 5,
         .sessionType = "LoginWindow",
         .marksInstaller = true},
    };
}

std::optional<ServiceJob> findStartupJob(const std::string& label) {
    for (const auto& job : startupJobTable()) {
        if (job.label == label) return job;
    }
    return std::nullopt;
}

ServiceJob loginWindowGraphicsAgentJob() {
    return {.label = loginWindowGraphicsAgentLabel,
            .scope = ServiceJobScope::system,
            .description = "Kavro login-window graphics owner",
            .arguments = {loginWindowGraphicsOwnerOption},
            .sessionType = "LoginWindow"};
}

ServiceJob startupJob(const std::string& label) {
    if (auto job = findStartupJob(label)) return *job;
    throw std::logic_error("no startup job " + label);
}

std::string uiSupervisorBundlePath(const std::optional<std::string>& registeredBundlePath,
                                   const std::function<std::string()>& ownBundlePath) {
    return registeredBundlePath && !registeredBundlePath->empty() ? *registeredBundlePath : ownBundlePath();
}

std::string uiSupervisorExecutablePath(const std::optional<std::string>& registeredBundlePath,
                                       const std::function<std::string()>& ownBundlePath) {
    return executablePathForBundle(uiSupervisorBundlePath(registeredBundlePath, ownBundlePath));
}

std::string uiSupervisorDefinitionPath(platform::ServiceManager& manager, const std::string& homeDirectory,
                                       const std::string& executable) {
    const auto files = manager.definitionFiles(startupJob(userUISupervisorAgentLabel), executable);
    return joinPath(Paths::userServiceDirectory(homeDirectory), files.back().name);
}

}  // namespace kavro
