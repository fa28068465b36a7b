#include "services/startup/UserUISupervisorAgent.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/FileSystem.h"
#include "base/Paths.h"
#include "base/Text.h"
#include "model/ProcessRoleOptions.h"
#include "runtime/Logger.h"
#include "startup/StartupJobTable.h"

namespace kavro {

namespace {

using Status = platform::ServiceRegistrationStatus;

constexpr const char* agentTag = "STARTUP][UI_AGENT";
constexpr int timeoutStatus = 124;

}  // namespace

std::optional<std::string> serviceControlFailure(const platform::ServiceControlResult& result,
                                                 double timeoutSeconds) {
    if (result.succeeded()) return std::nullopt;
    if (!result.launched) return result.launchError;
    int status = result.status;
    std::string output = result.output;
    if (result.timedOut) {
        status = timeoutStatus;
        output =
            output.empty() ? "timeout after " + formatFixed(timeoutSeconds, 1) + "s" : output + " | timeout";
    }
    return "systemctl " + join(result.arguments, " ") + " failed status=" + std::to_string(status) +
           " output=" + output;
}

UserUISupervisorAgent::UserUISupervisorAgent(UserUISupervisorAgentDependencies dependencies)
    : dependencies_(std::move(dependencies)) {}

std::string UserUISupervisorAgent::definitionPath(const StartupUserConfiguration& configuration) const {
    return uiSupervisorDefinitionPath(*dependencies_.serviceManager, configuration.homeDirectory,
                                      executablePath(configuration));
}

std::string UserUISupervisorAgent::executablePath(const StartupUserConfiguration& configuration) const {
    return uiSupervisorExecutablePath(configuration.bundlePath, dependencies_.ownBundlePath);
}

platform::ServiceDomain UserUISupervisorAgent::domain(const StartupUserConfiguration& configuration) const {
    return platform::ServiceDomain::user(configuration.uid, configuration.username);
}

bool UserUISupervisorAgent::isInstalledDefinitionValid(const StartupUserConfiguration& configuration) const {
    const auto definition = dependencies_.serviceManager->readDefinition(definitionPath(configuration));
    if (!definition || !definition->runAtLoad) return false;
    const auto& arguments = definition->programArguments;
    if (arguments.size() < 2 || standardizedPath(arguments[0]) != executablePath(configuration) ||
        arguments[1] != uiSupervisorOption) {
        return false;
    }
    return definition->sessionTypes == std::vector<std::string>{"Aqua"};
}

Status UserUISupervisorAgent::status(const OptionalStartupConfiguration& configuration) {
    if (!configuration || !pathExists(definitionPath(*configuration))) return Status::notRegistered;
    if (!isInstalledDefinitionValid(*configuration)) return Status::notFound;
    const auto loaded = dependencies_.jobControl->isLoaded(startupJob(userUISupervisorAgentLabel),
                                                           domain(*configuration), queryTimeoutSeconds);
    return loaded.succeeded() ? Status::enabled : Status::notFound;
}

std::optional<std::string> UserUISupervisorAgent::install(const StartupUserConfiguration& configuration) {
    const std::string executable = executablePath(configuration);
    if (::access(executable.c_str(), X_OK) != 0) return "Kavro UI executable does not exist: " + executable;
    const platform::ServiceJob job = startupJob(userUISupervisorAgentLabel);
    const std::string folder = Paths::userServiceDirectory(configuration.homeDirectory);
    if (auto failure = createDirectories(folder)) return failure->description;
    for (const auto& file : dependencies_.serviceManager->definitionFiles(job, executable)) {
        if (auto failure = writeFileAtomically(joinPath(folder, file.name), file.text, 0644))
            return failure->description;
    }
    auto& control = *dependencies_.jobControl;
    const auto userDomain = domain(configuration);
    control.unload(job, userDomain, changeTimeoutSeconds);
    control.enable(job, userDomain, changeTimeoutSeconds);
    if (auto failure =
            serviceControlFailure(control.load(userDomain, changeTimeoutSeconds), changeTimeoutSeconds))
        return failure;
    control.kickstart(job, userDomain, false, changeTimeoutSeconds);
    const std::string path = definitionPath(configuration);
    if (!isInstalledDefinitionValid(configuration)) {
        return "systemctl validate " + path +
               " failed status=1 output=installed definition validation failed";
    }
    logInfo(agentTag, "user LaunchAgent installed path=" + path + " executable=" + executable +
                          " uid=" + std::to_string(configuration.uid) + " policy=RunAtLoad+Aqua");
    return std::nullopt;
}

std::optional<std::string> UserUISupervisorAgent::remove(const OptionalStartupConfiguration& configuration) {
    if (!configuration) return std::nullopt;
    const platform::ServiceJob job = startupJob(userUISupervisorAgentLabel);
    dependencies_.jobControl->unload(job, domain(*configuration), changeTimeoutSeconds);
    const std::string folder = Paths::userServiceDirectory(configuration->homeDirectory);
    for (const auto& file :
         dependencies_.serviceManager->definitionFiles(job, executablePath(*configuration))) {
        const std::string path = joinPath(folder, file.name);
        if (pathExists(path) && !removeFile(path)) return path + ": " + std::strerror(errno);
    }
    logInfo(agentTag, "user LaunchAgent removed path=" + definitionPath(*configuration));
    return std::nullopt;
}

std::string UserUISupervisorAgent::diagnosticSummary(const OptionalStartupConfiguration& configuration) {
    if (!configuration) return "configuration=missing";
    const std::string path = definitionPath(*configuration);
    return "path=" + path + " exists=" + flagText(pathExists(path)) +
           " valid=" + flagText(isInstalledDefinitionValid(*configuration));
}

}  // namespace kavro
