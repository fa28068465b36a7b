#include "startup/StartupDebugGuard.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "base/FileSystem.h"
#include "base/Json.h"
#include "base/Time.h"
#include "platform/ProcessTable.h"
#include "runtime/Logger.h"
#include "startup/StartupClock.h"
#include "startup/StartupFolder.h"

namespace kavro {

namespace {

constexpr const char* tag = "STARTUP][DEBUG";
constexpr const char* developmentLaunchReason = "manual development/Debug UI launch";

bool environmentIs(const char* name, std::string_view value) {
    const char* found = std::getenv(name);
    return found && value == found;
}

// Our own background processes of one role: this user's, running our executable.
int stopOwnProcesses(const platform::ProcessTable& processes, const std::vector<int32_t>& ids,
                     const char* roleOption) {
    const auto& table = processes;
    const int32_t self = ::getpid();
    const uint32_t user = ::getuid();
    int stopped = 0;
    for (int32_t pid : ids) {
        if (pid == self) continue;
        auto info = table.process(pid);
        if (!info || info->uid != user || lastPathComponent(info->executablePath) != kavroExecutableName)
            continue;
        if (std::find(info->arguments.begin() + (info->arguments.empty() ? 0 : 1), info->arguments.end(),
                      roleOption) == info->arguments.end()) {
            continue;
        }
        if (table.signal(pid, SIGTERM, kavroExecutableName)) ++stopped;
    }
    return stopped;
}

}  // namespace

std::string StartupDebugGuard::encodePauseRecord(const PauseRecord& record) {
    Json object = Json::object();
    object["bootToken"] = record.bootToken;
    object["createdAt"] = secondsSinceReferenceDate(record.createdAt);
    object["pid"] = record.pid;
    object["executablePath"] = record.executablePath;
    return encodePrettySortedJSON(object);
}

std::optional<StartupDebugGuard::PauseRecord> StartupDebugGuard::decodePauseRecord(const std::string& text) {
    auto json = parseJSON(text);
    if (!json || !json->is_object()) return std::nullopt;
    const Json& o = *json;
    if (!o.contains("bootToken") || !o.at("bootToken").is_string() || !o.contains("createdAt") ||
        !o.at("createdAt").is_number() || !o.contains("pid") || !o.at("pid").is_number_integer() ||
        !o.contains("executablePath") || !o.at("executablePath").is_string()) {
        return std::nullopt;
    }
    int64_t pid = o.at("pid").get<int64_t>();
    if (pid < INT32_MIN || pid > INT32_MAX) return std::nullopt;
    return PauseRecord{o.at("bootToken").get<std::string>(),
                       fromSecondsSinceReferenceDate(o.at("createdAt").get<double>()),
                       static_cast<int32_t>(pid), o.at("executablePath").get<std::string>()};
}

bool StartupDebugGuard::isDevelopmentBundle() {
    return environmentIs(forceDevelopmentPauseVariable, "1") &&
           !environmentIs(allowBackgroundDuringDebugVariable, "1");
}

bool StartupDebugGuard::isPauseActive(const OptionalStartupConfiguration& configuration) {
    auto folder = StartupFolder::open(resolveStartupConfiguration(configuration), false);
    if (!folder) return false;
    auto text = folder->read(developmentPauseFile);
    if (!text) return false;
    auto record = decodePauseRecord(*text);
    if (!record) return false;
    if (record->bootToken == currentBootToken()) return true;
    folder->remove(developmentPauseFile);
    return false;
}

void StartupDebugGuard::clearPause(const OptionalStartupConfiguration& configuration,
                                   const std::string& reason) {
    auto folder = StartupFolder::open(resolveStartupConfiguration(configuration), false);
    if (!folder || !folder->exists(developmentPauseFile)) return;
    if (auto failure = folder->remove(developmentPauseFile)) {
        logMessage("WARN", tag,
                   "background pause clear failed reason=" + reason + " error=" + failure->description);
        return;
    }
    logInfo(tag, "background pause cleared reason=" + reason);
}

bool StartupDebugGuard::clearPauseIfActive(const OptionalStartupConfiguration& configuration,
                                           const std::string& reason) {
    auto resolved = resolveStartupConfiguration(configuration);
    bool active = isPauseActive(resolved);
    if (active) clearPause(resolved, reason);
    return active;
}

void StartupDebugGuard::writePause(const StartupUserConfiguration& configuration, const std::string& reason) {
    PauseRecord record{currentBootToken(), startupClock().now(), ::getpid(), ownExecutablePath()};
    if (auto failure =
            StartupFolder::writeFile(configuration, developmentPauseFile, encodePauseRecord(record))) {
        logMessage("ERROR", tag,
                   "background pause write failed reason=" + reason + " error=" + failure->description);
        return;
    }
    writeRequest(developmentRefreshRequestFile, configuration, reason);
    logMessage("WARN", tag,
               "background services paused for current boot reason=" + reason +
                   " pid=" + std::to_string(record.pid) + " executable=" + record.executablePath);
}

void StartupDebugGuard::writeRequest(const std::string& name, const StartupUserConfiguration& configuration,
                                     const std::string& reason) {
    std::string line = "time=" + iso8601Seconds(startupClock().now()) + " boot=" + currentBootToken() +
                       " reason=" + reason + "\n";
    if (auto failure = StartupFolder::writeFile(configuration, name, line))
        logMessage("WARN", tag, "request write failed file=" + name + " error=" + failure->description);
}

bool StartupDebugGuard::consumeRequest(const std::string& name,
                                       const OptionalStartupConfiguration& configuration) {
    auto folder = StartupFolder::open(resolveStartupConfiguration(configuration), false);
    if (!folder || !folder->exists(name)) return false;
    if (auto failure = folder->remove(name)) {
        logMessage("WARN", tag, "request consume failed file=" + name + " error=" + failure->description);
        return false;
    }
    return true;
}

void StartupDebugGuard::stopBackgroundProcessesEarly(const platform::ProcessTable& processes) {
    for (const auto& target : earlyStopPatterns) {
        auto ids = processes.processIDs();
        if (!ids) {
            logMessage("WARN", tag,
                       std::string("early background stop failed pattern=") + target.pattern +
                           " error=process table unavailable");
            continue;
        }
        // The exit status pkill would give: 0 when something was stopped, 1 when nothing matched.
        int status = stopOwnProcesses(processes, *ids, target.roleOption) > 0 ? 0 : 1;
        logInfo(tag, std::string("early background stop pattern=") + target.pattern +
                         " status=" + std::to_string(status));
    }
}

void StartupDebugGuard::handleManualUILaunch(const platform::ProcessTable& processes) {
    auto configuration = resolveStartupConfiguration(std::nullopt);
    const std::string current = standardizedPath(ownAppBundlePath());
    if (isDevelopmentBundle()) {
        writePause(configuration, developmentLaunchReason);
        stopBackgroundProcessesEarly(processes);
        return;
    }
    if (!configuration.bundlePath || *configuration.bundlePath != current) {
        logMessage("WARN", "STARTUP][UI",
                   "manual UI target differs from registered background action=stop-stale-user-processes "
                   "configured_path=" +
                       configuration.bundlePath.value_or("-") + " current_path=" + current +
                       " configured_version=" + configuration.appVersion.value_or("-") +
                       " current_version=" + kavroBuildVersion);
        stopBackgroundProcessesEarly(processes);
    }
    if (clearPauseIfActive(configuration, "manual non-development UI launch")) {
        writeRequest(developmentResumeRequestFile, configuration, "resume after non-development UI launch");
    }
}

void StartupDebugGuard::logRoleState(ProcessRole role, const OptionalStartupConfiguration& configuration) {
    // Asked even when the line is filtered out: the question removes a pause of an older boot.
    const bool pauseActive = isPauseActive(configuration);
    logInfo(tag, "state role=" + std::string(processRoleName(role)) +
                     " development_bundle=" + (isDevelopmentBundle() ? "1" : "0") +
                     " pause_active=" + (pauseActive ? "1" : "0") + " bundle=" + ownAppBundlePath());
}

}  // namespace kavro
