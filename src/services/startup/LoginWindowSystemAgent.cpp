#include "services/startup/LoginWindowSystemAgent.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>

#include "base/FileSystem.h"
#include "base/Text.h"
#include "runtime/Logger.h"
#include "startup/ProcessRole.h"
#include "startup/ServerKeepAliveMarker.h"
#include "startup/StartupJobTable.h"

namespace kavro {

namespace {

using Status = platform::ServiceRegistrationStatus;

constexpr const char* installTag = "STARTUP][LOGINWINDOW_INSTALL";

std::string invalid(const std::string& reason) {
    return "Installed LoginWindow agent is invalid: " + reason;
}

}  // namespace

LoginWindowSystemAgent::LoginWindowSystemAgent(LoginWindowSystemAgentDependencies dependencies)
    : dependencies_(std::move(dependencies)) {}

std::string LoginWindowSystemAgent::definitionPath() const {
    auto& manager = *dependencies_.serviceManager;
    const platform::ServiceJob job = startupJob(loginWindowSystemAgentLabel);
    return manager.packageInstalledDefinition(job).value_or(manager.definitionPath(job));
}

std::optional<std::string> LoginWindowSystemAgent::expectedExecutablePath(
    const OptionalStartupConfiguration& configuration) {
    if (!configuration || !configuration->bundlePath || configuration->bundlePath->empty())
        return std::nullopt;
    return standardizedPath(executablePathForBundle(*configuration->bundlePath));
}

bool LoginWindowSystemAgent::isInstalledDefinitionValid(const std::string& path,
                                                        const std::string& expectedExecutable) const {
    const auto definition = dependencies_.serviceManager->readDefinition(path);
    if (!definition) return false;
    const auto& arguments = definition->programArguments;
    if (arguments.size() < 2 || standardizedPath(arguments[0]) != standardizedPath(expectedExecutable) ||
        arguments[1] != loginWindowHelperOption) {
        return false;
    }
    const bool keptAlive =
        definition->keepAlive &&
        (definition->keepAliveMarker.empty() || definition->keepAliveMarker == serverKeepAliveMarkerPath());
    if (!definition->runAtLoad || !keptAlive) return false;
    const auto& sessions = definition->sessionTypes;
    return std::find(sessions.begin(), sessions.end(), "LoginWindow") != sessions.end();
}

bool LoginWindowSystemAgent::isInstallerManaged(const std::string& path) const {
    const auto definition = dependencies_.serviceManager->readDefinition(path);
    return definition && definition->installerManaged.value_or(false);
}

Status LoginWindowSystemAgent::status(const OptionalStartupConfiguration& configuration) {
    const std::string path = definitionPath();
    if (!pathExists(path)) return Status::notRegistered;
    if (!configuration || !configuration->bundlePath ||
        !dependencies_.isInstallationFolder(*configuration->bundlePath)) {
        return Status::notFound;
    }
    const auto expected = expectedExecutablePath(configuration);
    return expected && isInstalledDefinitionValid(path, *expected) ? Status::enabled : Status::notFound;
}

std::optional<std::string> LoginWindowSystemAgent::install(const StartupUserConfiguration& configuration) {
    if (!configuration.bundlePath) return invalid("startup target must be inside /usr or /opt; configured=-");
    if (!dependencies_.isInstallationFolder(*configuration.bundlePath)) {
        return invalid("startup target must be inside /usr or /opt; configured=" + *configuration.bundlePath);
    }
    const auto expected = expectedExecutablePath(configuration);
    if (!expected) return "Missing configured Kavro bundle path";
    if (::access(expected->c_str(), X_OK) != 0) return "Kavro executable does not exist: " + *expected;
    const std::string path = definitionPath();
    if (isInstalledDefinitionValid(path, *expected)) {
        logInfo(installTag,
                "package-installed system agent already valid path=" + path + " action=no-admin-prompt");
        return std::nullopt;
    }
    // An administrator writes the definition for the installed executable and starts it.
    const auto result =
        dependencies_.serviceManager->registerService(startupJob(loginWindowSystemAgentLabel));
    if (!result.ok) return "Privileged command failed output=" + result.error;
    // Registering can put ours in front of a package's invalid definition: the path is looked up again.
    const std::string installed = definitionPath();
    if (!isInstalledDefinitionValid(installed, *expected)) return invalid("path/session/arguments mismatch");
    logInfo(installTag, "system agent installed path=" + installed + " executable=" + *expected +
                            " session=LoginWindow reboot_required=0");
    return std::nullopt;
}

void LoginWindowSystemAgent::stopRunningHelpers() const {
    auto& processes = *dependencies_.processes;
    const auto ids = processes.processIDs();
    if (!ids) return;
    for (int32_t pid : *ids) {
        const auto process = processes.process(pid);
        if (!process) continue;
        const auto& arguments = process->arguments;
        if (std::find(arguments.begin(), arguments.end(), loginWindowHelperOption) == arguments.end())
            continue;
        // Only our own executable is signalled; another user's helper refuses this caller anyway.
        processes.signal(pid, SIGTERM, kavroExecutableName);
    }
}

std::optional<std::string> LoginWindowSystemAgent::remove(const OptionalStartupConfiguration&) {
    const std::string path = definitionPath();
    if (!pathExists(path)) {
        logInfo(installTag, "system agent remove skipped status=not-installed");
        return std::nullopt;
    }
    if (isInstallerManaged(path)) {
        stopRunningHelpers();
        logInfo(installTag,
                "package-installed system agent retained path=" + path + " action=disable-by-config");
        return std::nullopt;
    }
    const auto result =
        dependencies_.serviceManager->unregisterService(startupJob(loginWindowSystemAgentLabel));
    if (!result.ok) return "Privileged command failed output=" + result.error;
    logInfo(installTag, "system agent removed path=" + path);
    return std::nullopt;
}

std::string LoginWindowSystemAgent::diagnosticSummary(const OptionalStartupConfiguration& configuration) {
    const std::string path = definitionPath();
    const bool exists = pathExists(path);
    const auto expected = expectedExecutablePath(configuration);
    const bool valid = exists && expected && isInstalledDefinitionValid(path, *expected);
    return "path=" + path + " exists=" + flagText(exists) + " valid=" + flagText(valid) +
           " expected_executable=" + expected.value_or("-");
}

}  // namespace kavro
