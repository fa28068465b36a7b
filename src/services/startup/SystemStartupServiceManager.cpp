#include "services/startup/SystemStartupServiceManager.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "base/FileSystem.h"
#include "base/Paths.h"
#include "base/Text.h"
#include "platform/ProcessTable.h"
#include "platform/ServiceJobControl.h"
#include "runtime/Logger.h"
#include "services/startup/DiskEncryptionProbe.h"
#include "services/startup/LoginWindowSystemAgent.h"
#include "services/startup/UserUISupervisorAgent.h"
#include "startup/ProcessRole.h"
#include "startup/ServerKeepAliveMarker.h"
#include "startup/StartupDebugGuard.h"
#include "startup/StartupJobTable.h"
#include "startup/StartupMarkers.h"

namespace kavro {

namespace {

using Status = platform::ServiceRegistrationStatus;

constexpr const char* registerTag = "STARTUP][REGISTER";

struct ReasonJob {
    const char* reason;
    const char* label;
};

// The reason tags that name a definition, for the path reported when the manager cannot be found.
constexpr ReasonJob reasonJobs[] = {
    {"daemon", bootServiceJobLabel},
    {"daemon-debug-resume", bootServiceJobLabel},
    {"daemon-debug-pause", bootServiceJobLabel},
    {"usb-server", usbServerJobLabel},
    {"usb-server-on-demand", usbServerJobLabel},
    {"session-server", sessionServerJobLabel},
    {"session-server-on-demand", sessionServerJobLabel},
    {"session-server-target-change", sessionServerJobLabel},
    {"session-server-debug-resume", sessionServerJobLabel},
    {"session-server-debug-pause", sessionServerJobLabel},
    {"session-server-policy-refresh", sessionServerJobLabel},
    {"session-server-policy-refresh-enable", sessionServerJobLabel},
    {"agent", legacyUISupervisorJobLabel},
    {"agent-debug-resume", legacyUISupervisorJobLabel},
    {"agent-debug-pause", legacyUISupervisorJobLabel},
};

std::string orDash(const std::optional<std::string>& value) {
    return value ? *value : "-";
}

// The user defaults' Boolean reading of a stored value.
bool booleanReading(const Json& value) {
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_number()) return value.get<double>() != 0;
    if (value.is_string()) {
        const std::string text = toLowerASCII(trimmed(value.get<std::string>()));
        if (text == "yes" || text == "true") return true;
        auto number = parseInt64(text);
        return number && *number != 0;
    }
    return false;
}

std::string resolvedPath(const std::string& path) {
    std::error_code ignored;
    const auto resolved = std::filesystem::weakly_canonical(path, ignored);
    return standardizedPath(ignored ? path : resolved.string());
}

}  // namespace

bool isInsideInstallationFolders(const std::string& path) {
    const std::string resolved = resolvedPath(path);
    return resolved == "/usr" || startsWith(resolved, "/usr/") || startsWith(resolved, "/opt/");
}

SystemStartupServiceManager::SystemStartupServiceManager(StartupServiceDependencies dependencies)
    : dependencies_(std::move(dependencies)) {
    auto& d = dependencies_;
    if (!d.userUISupervisorAgent) {
        d.userUISupervisorAgent = std::make_shared<UserUISupervisorAgent>(UserUISupervisorAgentDependencies{
            d.serviceManager, d.jobControl, d.ownBundlePath ? d.ownBundlePath : ownAppBundlePath});
    }
    if (!d.loginWindowSystemAgent) {
        d.loginWindowSystemAgent = std::make_shared<LoginWindowSystemAgent>(
            LoginWindowSystemAgentDependencies{d.serviceManager, d.processes, isInsideInstallationFolders});
    }
    if (!d.isDevelopmentBundle)
        d.isDevelopmentBundle = [] { return StartupDebugGuard::isDevelopmentBundle(); };
    if (!d.ownBundlePath) d.ownBundlePath = ownAppBundlePath;
    if (!d.diskEncryptionStatusOutput) {
        d.diskEncryptionStatusOutput = [] { return DiskEncryptionProbe::system().statusOutput(); };
    }
    if (!d.userDefaults) d.userDefaults = [] { return platform::UserDefaults::standard(); };
}

std::shared_ptr<SystemStartupServiceManager> makeSystemStartupServiceManager(
    const platform::PlatformServices& platform, std::function<bool()> isWaitingForApproval) {
    StartupServiceDependencies dependencies;
    dependencies.isWaitingForApproval = std::move(isWaitingForApproval);
    dependencies.serviceManager = platform.serviceManager;
    dependencies.jobControl = platform.serviceJobControl;
    dependencies.processes = platform.processes;
    return std::make_shared<SystemStartupServiceManager>(std::move(dependencies));
}

OptionalStartupConfiguration SystemStartupServiceManager::storedConfiguration() const {
    return readStartupConfiguration(Paths::homeDirectory());
}

StartupUserConfiguration SystemStartupServiceManager::currentRecord(bool enabled) const {
    StartupUserConfiguration record = currentUserStartupConfiguration(enabled);
    record.bundlePath = standardizedPath(dependencies_.ownBundlePath());
    return record;
}

std::string SystemStartupServiceManager::diskEncryptionStatusOutput() {
    return dependencies_.diskEncryptionStatusOutput();
}

DiskEncryptionState SystemStartupServiceManager::diskEncryptionState() {
    return kavro::diskEncryptionState(diskEncryptionStatusOutput());
}

std::optional<std::string> SystemStartupServiceManager::embeddedDefinitionPath(const std::string& reason) {
    for (const auto& entry : reasonJobs) {
        if (reason == entry.reason)
            return dependencies_.serviceManager->definitionPath(startupJob(entry.label));
    }
    return std::nullopt;
}

bool SystemStartupServiceManager::isPackageInstalled(const std::string& reason) {
    const char* label = startsWith(reason, "daemon")       ? bootServiceJobLabel
                        : startsWith(reason, "usb-server") ? usbServerJobLabel
                                                           : nullptr;
    return label && dependencies_.serviceManager->packageInstalledDefinition(startupJob(label)).has_value();
}

void SystemStartupServiceManager::registerJob(const platform::ServiceJob& job, const std::string& reason) {
    auto& manager = *dependencies_.serviceManager;
    if (isPackageInstalled(reason)) {
        logInfo(registerTag,
                reason + " package-installed service present action=skip-service-manager-register");
        return;
    }
    const Status status = manager.status(job);
    if (status == Status::enabled || status == Status::requiresApproval) {
        logInfo(registerTag, reason + " register skipped status=" + serviceStatusLabel(status));
        return;
    }
    if (status == Status::notFound) {
        logMessage("ERROR", registerTag,
                   reason + " embedded definition not found expected=" +
                       embeddedDefinitionPath(reason).value_or("unknown"));
    }
    const auto result = manager.registerService(job);
    if (result.ok) {
        logInfo(registerTag,
                reason + " register requested status=" + serviceStatusLabel(manager.status(job)));
    } else if (result.administrator == platform::AdministratorFailure::notAsked) {
        logInfo(registerTag, reason + " register waiting for approval error=" + result.error);
    } else {
        logMessage("ERROR", registerTag,
                   reason + " register failed status=" + serviceStatusLabel(manager.status(job)) +
                       " error=" + result.error);
    }
}

void SystemStartupServiceManager::unregisterJob(const platform::ServiceJob& job, const std::string& reason) {
    auto& manager = *dependencies_.serviceManager;
    if (isPackageInstalled(reason)) {
        logInfo(registerTag, reason + " package-installed service retained action=disable-by-policy");
        return;
    }
    const Status status = manager.status(job);
    if (status == Status::notRegistered || status == Status::notFound) {
        logInfo(registerTag, reason + " unregister skipped status=" + serviceStatusLabel(status));
        return;
    }
    const auto result = manager.unregisterService(job);
    if (result.ok) {
        logInfo(registerTag, reason + " unregistered");
    } else {
        logMessage("ERROR", registerTag,
                   reason + " unregister failed status=" + serviceStatusLabel(manager.status(job)) +
                       " error=" + result.error);
    }
}

void SystemStartupServiceManager::synchronizeKeepAliveMarker(bool enabled) {
    const auto synchronized = [enabled](const std::string& detail) {
        logInfo("STARTUP][POLICY",
                "persistent marker synchronized enabled=" + flagText(enabled) + " detail=" + detail);
    };
    // An administrator is asked only when there is something to change.
    struct stat entry {};
    if (enabled && serverKeepAliveMarkerExists()) return synchronized("marker present");
    if (!enabled && ::lstat(serverKeepAliveMarkerPath().c_str(), &entry) != 0 && errno == ENOENT)
        return synchronized("marker removed");
    // Only root writes the marker: the service job writes or removes it, with an administrator's approval.
    const platform::ServiceOperationResult result = dependencies_.serviceManager->setKeepAliveMarker(enabled);
    if (result.ok) {
        synchronized(enabled ? "marker written" : "marker removed");
    } else {
        logMessage(
            "ERROR", "STARTUP][POLICY",
            "persistent marker synchronize failed enabled=" + flagText(enabled) + " detail=" + result.error);
    }
}

Status SystemStartupServiceManager::jobStatusCountingPackage(const platform::ServiceJob& job) {
    auto& manager = *dependencies_.serviceManager;
    if (manager.packageInstalledDefinition(job)) return Status::enabled;
    const Status status = manager.status(job);
    // A no to the administrator's prompt leaves the job waiting, as an unapproved registration does.
    if (status == Status::notRegistered && manager.needsAdministrator(job) &&
        dependencies_.isWaitingForApproval && dependencies_.isWaitingForApproval()) {
        return Status::requiresApproval;
    }
    return status;
}

StartupServiceStatus SystemStartupServiceManager::startupStatus() {
    std::lock_guard lock(operationLock());
    const OptionalStartupConfiguration configuration = storedConfiguration();
    StartupServiceStatus s;
    s.daemon = jobStatusCountingPackage(startupJob(bootServiceJobLabel));
    s.loginWindow = dependencies_.loginWindowSystemAgent->status(configuration);
    s.agent = dependencies_.userUISupervisorAgent->status(configuration);
    s.usbServer = jobStatusCountingPackage(startupJob(usbServerJobLabel));
    s.sessionServer = dependencies_.serviceManager->status(startupJob(sessionServerJobLabel));
    s.enabled = s.loginWindow == Status::enabled && configuration && configuration->enabled &&
                s.agent == Status::enabled && serverKeepAliveMarkerExists();
    s.requiresApproval = false;
    return s;
}

void SystemStartupServiceManager::registerUSBServer() {
    std::lock_guard lock(operationLock());
    if (dependencies_.isDevelopmentBundle()) {
        logInfo("SERVER][REGISTER", "USB Server registration skipped for development bundle");
        return;
    }
    if (auto location = applicationsLocationError()) {
        logMessage("WARN", "SERVER][REGISTER", "USB Server registration deferred reason=" + *location);
        return;
    }
    registerJob(startupJob(usbServerJobLabel), "usb-server-on-demand");
}

void SystemStartupServiceManager::unregisterSessionServerAgent() {
    std::lock_guard lock(operationLock());
    if (dependencies_.isDevelopmentBundle()) return;
    unregisterJob(startupJob(sessionServerJobLabel), "session-server-desktop-disabled");
}

std::optional<std::string> SystemStartupServiceManager::applicationsLocationError() {
    const std::string path = resolvedPath(dependencies_.ownBundlePath());
    if (isInsideInstallationFolders(path)) return std::nullopt;
    return "Kavro must be installed under /usr or /opt before startup services can be registered; "
           "current_path=" +
           path;
}

void SystemStartupServiceManager::logEmbeddedDefinitionPreflight() {
    const std::pair<const char*, const char*> jobs[] = {{"daemon", bootServiceJobLabel},
                                                        {"usb-server", usbServerJobLabel},
                                                        {"session-server", sessionServerJobLabel},
                                                        {"agent", legacyUISupervisorJobLabel}};
    for (const auto& [name, label] : jobs) {
        const std::string path = dependencies_.serviceManager->definitionPath(startupJob(label));
        logInfo(registerTag, std::string("embedded preflight name=") + name +
                                 " exists=" + flagText(pathExists(path)) + " path=" + path);
    }
}

void SystemStartupServiceManager::enableStartupServices() {
    if (dependencies_.isDevelopmentBundle()) {
        logMessage(
            "ERROR", registerTag,
            "enable rejected reason=Debug/development bundle; use a Release build for startup registration");
        return;
    }
    if (auto location = applicationsLocationError()) {
        logMessage("ERROR", "STARTUP][LOCATION",
                   "enable rejected reason=" + *location + " action=do-not-persist-unstable-path");
        return;
    }
    const OptionalStartupConfiguration previous = storedConfiguration();
    const StartupUserConfiguration record = currentRecord(true);
    if (auto failure = writeStartupUserConfiguration(record)) {
        logMessage("ERROR", registerTag, "configuration save failed error=" + failure->description);
        return;
    }
    StartupDebugGuard::clearPause(record, "startup explicitly enabled");
    clearUserQuitMarker(record, "startup enabled");
    logInfo(registerTag, "configuration saved user=" + record.username +
                             " uid=" + std::to_string(record.uid) + " home=" + record.homeDirectory +
                             " bundle=" + orDash(record.bundlePath) +
                             " version=" + orDash(record.appVersion));
    synchronizeKeepAliveMarker(true);

    const std::optional<std::string> previousPath = previous ? previous->bundlePath : std::nullopt;
    const std::optional<std::string> previousVersion = previous ? previous->appVersion : std::nullopt;
    const bool samePath = previousPath == record.bundlePath;
    const bool sameVersion = previousVersion == record.appVersion;
    if (samePath && !sameVersion) {
        logInfo(registerTag, "same-bundle version update old=" + orDash(previousVersion) +
                                 " new=" + orDash(record.appVersion) + " action=keep-registered-jobs");
    } else if (!samePath) {
        logMessage("WARN", registerTag,
                   "explicit enable target path changed old_path=" + orDash(previousPath) +
                       " new_path=" + orDash(record.bundlePath) + " old_version=" + orDash(previousVersion) +
                       " new_version=" + orDash(record.appVersion) + " action=unregister-before-register");
        if (auto failure = dependencies_.userUISupervisorAgent->remove(previous)) {
            logMessage("WARN", "STARTUP][UI_AGENT", "old target remove failed error=" + *failure);
        }
        unregisterJob(startupJob(legacyUISupervisorJobLabel), "legacy-smapp-agent-target-change");
        unregisterJob(startupJob(sessionServerJobLabel), "session-server-target-change");
        unregisterJob(startupJob(legacyLoginWindowJobLabel), "legacy-loginwindow-target-change");
        unregisterJob(startupJob(bootServiceJobLabel), "daemon-target-change");
    }
    logInfo("STARTUP][PREBOOT", "Disk encryption " + diskEncryptionStatusOutput());
    logEmbeddedDefinitionPreflight();
    unregisterJob(startupJob(legacyLoginWindowJobLabel), "legacy-loginwindow-cleanup");
    registerJob(startupJob(usbServerJobLabel), "usb-server");
    unregisterJob(startupJob(sessionServerJobLabel), "session-server-desktop-disabled");
    registerJob(startupJob(bootServiceJobLabel), "daemon");
    if (auto failure = dependencies_.loginWindowSystemAgent->install(record)) {
        logMessage("ERROR", "STARTUP][LOGINWINDOW_INSTALL", "system agent install failed error=" + *failure);
    }
    unregisterJob(startupJob(legacyUISupervisorJobLabel), "legacy-smapp-agent");
    if (auto failure = dependencies_.userUISupervisorAgent->install(record)) {
        logMessage("ERROR", "STARTUP][UI_AGENT", "user LaunchAgent install failed error=" + *failure);
    }
    const StartupServiceStatus s = startupStatus();
    logInfo(registerTag, "enable result daemon=" + serviceStatusLabel(s.daemon) + " loginwindow=" +
                             serviceStatusLabel(s.loginWindow) + " agent=" + serviceStatusLabel(s.agent) +
                             " usb_server=" + serviceStatusLabel(s.usbServer) +
                             " session_server=" + serviceStatusLabel(s.sessionServer) +
                             " approval=" + flagText(s.requiresApproval));
    logInfo("STARTUP][LOGINWINDOW_INSTALL",
            "enable verification " + dependencies_.loginWindowSystemAgent->diagnosticSummary(record));
    logInfo("STARTUP][UI_AGENT",
            "enable verification " + dependencies_.userUISupervisorAgent->diagnosticSummary(record));
    if (!s.enabled && !s.requiresApproval) {
        logMessage("ERROR", registerTag,
                   "enable verification failed action=rollback-config-and-uncheck-menu");
        if (auto failure = writeStartupUserConfiguration(currentRecord(false))) {
            logMessage("ERROR", registerTag, "rollback configuration failed error=" + failure->description);
        }
        // The switch shows off: the agent that would start the application at login goes too.
        if (auto failure = dependencies_.userUISupervisorAgent->remove(record)) {
            logMessage("WARN", "STARTUP][UI_AGENT", "rollback remove failed error=" + *failure);
        }
    }
}

void SystemStartupServiceManager::disableStartupServices() {
    const OptionalStartupConfiguration target = storedConfiguration();
    if (auto failure = dependencies_.userUISupervisorAgent->remove(target)) {
        logMessage("WARN", "STARTUP][UI_AGENT", "disable remove failed error=" + *failure);
    }
    unregisterJob(startupJob(legacyUISupervisorJobLabel), "legacy-smapp-agent");
    unregisterJob(startupJob(sessionServerJobLabel), "session-server-desktop-disabled");
    unregisterJob(startupJob(legacyLoginWindowJobLabel), "legacy-loginwindow");
    if (auto failure = dependencies_.loginWindowSystemAgent->remove(target)) {
        logMessage("ERROR", "STARTUP][LOGINWINDOW_INSTALL", "system agent remove failed error=" + *failure);
    }
    unregisterJob(startupJob(bootServiceJobLabel), "daemon");
    if (auto failure = writeStartupUserConfiguration(currentRecord(false))) {
        logMessage("WARN", registerTag, "disabled configuration save failed error=" + failure->description);
    }
    synchronizeKeepAliveMarker(false);
    clearUserQuitMarker(std::nullopt, "startup disabled");
    StartupDebugGuard::clearPause(std::nullopt, "startup disabled");
    const OptionalStartupConfiguration after = storedConfiguration();
    auto& manager = *dependencies_.serviceManager;
    logInfo(registerTag,
            "disable result daemon=" + serviceStatusLabel(manager.status(startupJob(bootServiceJobLabel))) +
                " loginwindow=" + serviceStatusLabel(dependencies_.loginWindowSystemAgent->status(after)) +
                " agent=" + serviceStatusLabel(dependencies_.userUISupervisorAgent->status(after)) +
                " usb_server=" + serviceStatusLabel(manager.status(startupJob(usbServerJobLabel))) +
                " session_server=" + serviceStatusLabel(manager.status(startupJob(sessionServerJobLabel))) +
                " (servers kept registered for UI on-demand use)");
}

void SystemStartupServiceManager::pauseRegisteredJobsForDevelopment() {
    std::lock_guard lock(operationLock());
    logMessage("WARN", "STARTUP][DEBUG",
               "pausing registered jobs without rewriting system LoginWindow agent");
    const OptionalStartupConfiguration configuration = storedConfiguration();
    if (auto failure = dependencies_.userUISupervisorAgent->remove(configuration)) {
        logMessage("WARN", "STARTUP][UI_AGENT", "debug pause remove failed error=" + *failure);
    }
    unregisterJob(startupJob(legacyUISupervisorJobLabel), "legacy-smapp-agent-debug-pause");
    unregisterJob(startupJob(sessionServerJobLabel), "session-server-debug-pause");
    unregisterJob(startupJob(legacyLoginWindowJobLabel), "legacy-loginwindow-debug-cleanup");
    unregisterJob(startupJob(bootServiceJobLabel), "daemon-debug-pause");
    logInfo("STARTUP][DEBUG",
            "development pause complete daemon=" +
                serviceStatusLabel(dependencies_.serviceManager->status(startupJob(bootServiceJobLabel))) +
                " loginwindow=" +
                serviceStatusLabel(dependencies_.loginWindowSystemAgent->status(configuration)) +
                " agent=" + serviceStatusLabel(dependencies_.userUISupervisorAgent->status(configuration)));
}

void SystemStartupServiceManager::resumeRegisteredJobsAfterDevelopmentPause() {
    std::lock_guard lock(operationLock());
    if (dependencies_.isDevelopmentBundle()) {
        logInfo("STARTUP][DEBUG", "service resume skipped reason=development-or-disabled");
        return;
    }
    const OptionalStartupConfiguration configuration = storedConfiguration();
    if (!configuration || !configuration->enabled) {
        logInfo("STARTUP][DEBUG", "service resume skipped reason=development-or-disabled");
        return;
    }
    const std::string current = standardizedPath(dependencies_.ownBundlePath());
    if (!configuration->bundlePath || *configuration->bundlePath != current) {
        logMessage("WARN", "STARTUP][DEBUG",
                   "service resume skipped reason=registration-path-mismatch configured_path=" +
                       orDash(configuration->bundlePath) + " current_path=" + current +
                       " configured_version=" + orDash(configuration->appVersion) +
                       " current_version=" + kavroBuildVersion);
        return;
    }
    logInfo("STARTUP][DEBUG", "resuming same registered target after development pause");
    registerJob(startupJob(bootServiceJobLabel), "daemon-debug-resume");
    unregisterJob(startupJob(legacyUISupervisorJobLabel), "legacy-smapp-agent-debug-resume");
    if (auto failure = dependencies_.userUISupervisorAgent->install(*configuration)) {
        logMessage("ERROR", "STARTUP][UI_AGENT", "debug resume install failed error=" + *failure);
    }
    unregisterJob(startupJob(sessionServerJobLabel), "session-server-debug-resume-disabled");
    logInfo("STARTUP][LOGINWINDOW_INSTALL",
            "resume uses existing system agent " +
                dependencies_.loginWindowSystemAgent->diagnosticSummary(configuration));
}

void SystemStartupServiceManager::recordExplicitPreference(bool enabled) {
    std::lock_guard lock(operationLock());
    if (!dependencies_.userDefaults().setValue(explicitStartupPreferenceKey, Json(enabled))) {
        logMessage("WARN", "STARTUP][DEFAULT", "explicit preference not stored enabled=" + flagText(enabled));
        return;
    }
    logInfo("STARTUP][DEFAULT", "explicit preference recorded enabled=" + flagText(enabled));
}

bool SystemStartupServiceManager::launchAtLoginPreference() {
    if (auto stored = dependencies_.userDefaults().value(explicitStartupPreferenceKey))
        return booleanReading(*stored);
    if (auto configuration = storedConfiguration()) return configuration->enabled;
    return true;
}

StartupServiceStatus SystemStartupServiceManager::applyDefaultStartupPolicy() {
    std::lock_guard lock(operationLock());
    if (auto location = applicationsLocationError()) {
        logMessage(
            "WARN", "STARTUP][LOCATION",
            "default registration deferred reason=" + *location + " action=install-under-/usr-or-/opt");
        return startupStatus();
    }
    if (auto stored = dependencies_.userDefaults().value(explicitStartupPreferenceKey)) {
        const bool choice = booleanReading(*stored);
        const StartupServiceStatus s = startupStatus();
        const auto configuration = storedConfiguration();
        if (choice && configuration && configuration->enabled && !s.enabled) {
            logMessage(
                "WARN", "STARTUP][DEFAULT",
                "explicit startup enabled but essential jobs are incomplete action=repair-registration");
            std::lock_guard inner(operationLock());
            enableStartupServices();
            return startupStatus();
        }
        return s;
    }
    const StartupServiceStatus s = startupStatus();
    if (s.enabled || s.requiresApproval) {
        logInfo("STARTUP][DEFAULT",
                "default enable already active approval=" + flagText(s.requiresApproval || !s.enabled));
        return s;
    }
    logMessage("WARN", "STARTUP][DEFAULT", "no explicit user choice action=enable-startup-by-default");
    std::lock_guard inner(operationLock());
    enableStartupServices();
    return startupStatus();
}

}  // namespace kavro
