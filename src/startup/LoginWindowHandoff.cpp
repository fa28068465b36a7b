#include "startup/LoginWindowHandoff.h"

#include <unistd.h>

#include <cmath>
#include <cstdlib>

#include "base/Paths.h"
#include "base/Text.h"
#include "base/Time.h"
#include "platform/ProcessTable.h"
#include "runtime/Logger.h"
#include "startup/ConsoleUser.h"
#include "startup/ProcessRole.h"
#include "startup/StartupClock.h"
#include "startup/StartupFolder.h"
#include "startup/StartupMarkers.h"
#include "startup/StartupText.h"

namespace kavro {

namespace {

constexpr const char* handoffTag = "STARTUP][HANDOFF";
constexpr double requestFutureToleranceSeconds = 5.0;
constexpr double requestMaximumAgeSeconds = 30.0;

OptionalStartupConfiguration ownStoredConfiguration() {
    return readStartupConfiguration(Paths::homeDirectory());
}

std::optional<StartupFolder> openFolder(const OptionalStartupConfiguration& configuration, bool create,
                                        FileError* error = nullptr) {
    if (!configuration) return std::nullopt;
    return StartupFolder::open(*configuration, create, error);
}

double unixSeconds(WallTime time) {
    return std::chrono::duration<double>(time.time_since_epoch()).count();
}

std::optional<double> parseDouble(const std::string& text) {
    if (text.empty()) return std::nullopt;
    char* end = nullptr;
    double value = std::strtod(text.c_str(), &end);
    if (end != text.c_str() + text.size()) return std::nullopt;
    return value;
}

// Removing a rejected request and saying why.
bool rejectRequest(const StartupFolder& folder, const std::string& reason) {
    folder.remove(uiHandoffRequestFile);
    logMessage("WARN", handoffTag, "stale ui ownership request removed reason=" + reason);
    return false;
}

std::string timeField() {
    return "time=" + iso8601Seconds(startupClock().now());
}

}  // namespace

void resetLoginWindowEpoch(const OptionalStartupConfiguration& configuration) {
    if (!configuration) return;
    auto folder = openFolder(configuration, false);
    bool request = folder && folder->exists(uiHandoffRequestFile);
    bool release = folder && folder->exists(bootPortsReleasedFile);
    bool helper = folder && folder->exists(loginWindowHelperPIDFile);
    if (folder) {
        folder->remove(uiHandoffRequestFile);
        folder->remove(bootPortsReleasedFile);
        folder->remove(loginWindowHelperPIDFile);
    }
    logInfo(handoffTag, std::string("loginwindow epoch reset stale_request=") + (request ? "1" : "0") +
                            " stale_release=" + (release ? "1" : "0") +
                            " stale_helper_pid=" + (helper ? "1" : "0"));
}

void writeLoginWindowHelperPIDMarker(int32_t pid, const OptionalStartupConfiguration& configuration) {
    if (!configuration) return;
    if (auto failure =
            StartupFolder::writeFile(*configuration, loginWindowHelperPIDFile, std::to_string(pid) + "\n")) {
        logMessage(
            "ERROR", "STARTUP][LOGINWINDOW",
            "helper pid marker write failed pid=" + std::to_string(pid) + " error=" + failure->description);
        return;
    }
    logInfo("STARTUP][LOGINWINDOW", "helper pid marker written pid=" + std::to_string(pid));
}

void clearUIHandoffMarkers(const OptionalStartupConfiguration& configuration) {
    if (auto folder = openFolder(configuration, false)) {
        folder->remove(uiHandoffRequestFile);
        folder->remove(bootPortsReleasedFile);
    }
}

void writeUIHandoffRequest(const OptionalStartupConfiguration& configuration) {
    FileError error;
    auto folder = StartupFolder::open(resolveStartupConfiguration(configuration), true, &error);
    std::optional<FileError> failure;
    const int32_t pid = ::getpid();
    if (!folder) {
        failure = error;
    } else {
        folder->remove(bootPortsReleasedFile);
        WallTime now = startupClock().now();
        failure = folder->write(uiHandoffRequestFile, "time=" + iso8601Seconds(now) +
                                                          " epoch=" + shortestDecimal(unixSeconds(now)) +
                                                          " pid=" + std::to_string(pid) + "\n");
    }
    if (failure) {
        logMessage("ERROR", handoffTag, "ui ownership request failed error=" + failure->description);
        return;
    }
    logInfo(handoffTag, "ui ownership requested pid=" + std::to_string(pid));
}

bool readUIHandoffRequest(const platform::PlatformServices& platform,
                          const OptionalStartupConfiguration& configuration) {
    OptionalStartupConfiguration chosen = configuration;
    if (!chosen) chosen = loadStartupUserConfigurations(consoleUserLookup(platform));
    if (!chosen) chosen = ownStoredConfiguration();
    if (!chosen) chosen = currentUserStartupConfiguration(true);
    auto folder = StartupFolder::open(*chosen, false);
    if (!folder || !folder->exists(uiHandoffRequestFile)) return false;

    auto text = readUTF8(*folder, uiHandoffRequestFile);
    if (!text) return rejectRequest(*folder, "invalid request contents");
    auto tokens = whitespaceTokens(*text);
    std::optional<int32_t> pid;
    for (const auto& token : tokens) {
        if (!startsWith(token, "pid=")) continue;
        if ((pid = parsePositiveProcessID(std::string_view(token).substr(4)))) break;
    }
    if (!pid) return rejectRequest(*folder, "invalid request contents");
    const std::string pidText = std::to_string(*pid);
    if (!platform.processes->isAlive(*pid)) {
        return rejectRequest(*folder, "request process not running pid=" + pidText);
    }
    std::optional<double> requestTime;
    for (const auto& token : tokens) {
        if (!startsWith(token, "epoch=")) continue;
        if ((requestTime = parseDouble(token.substr(6)))) break;
    }
    if (!requestTime) {
        if (auto modified = folder->modificationTime(uiHandoffRequestFile))
            requestTime = unixSeconds(*modified);
    }
    if (!requestTime) return rejectRequest(*folder, "request timestamp unavailable pid=" + pidText);
    const double age = unixSeconds(startupClock().now()) - *requestTime;
    if (age >= -requestFutureToleranceSeconds && age <= requestMaximumAgeSeconds) return true;
    return rejectRequest(*folder, "request expired pid=" + pidText + " age_s=" + formatFixed(age, 1));
}

std::optional<int32_t> isLoginWindowHelperRunning(const platform::PlatformServices& platform,
                                                  const OptionalStartupConfiguration& configuration) {
    OptionalStartupConfiguration chosen = configuration;
    if (!chosen) chosen = ownStoredConfiguration();
    if (!chosen) chosen = loadStartupUserConfigurations(consoleUserLookup(platform));
    if (!chosen) chosen = currentUserStartupConfiguration(true);
    auto folder = StartupFolder::open(*chosen, false);
    if (!folder) return std::nullopt;
    auto text = readUTF8(*folder, loginWindowHelperPIDFile);
    if (!text) return std::nullopt;
    auto pid = parsePositiveProcessID(*text);
    if (!pid) return std::nullopt;
    const auto& table = *platform.processes;
    bool alive = table.isAlive(*pid);
    if (alive) {
        // A reused id: the process is there but plainly runs another program.
        auto info = table.process(*pid);
        if (info && !info->executablePath.empty() &&
            lastPathComponent(info->executablePath) != kavroExecutableName) {
            alive = false;
        }
    }
    if (alive) return pid;
    folder->remove(loginWindowHelperPIDFile);
    return std::nullopt;
}

void removeLoginWindowHelperPIDMarker(const platform::PlatformServices& platform, int32_t pid,
                                      const OptionalStartupConfiguration& configuration) {
    if (!configuration) return;
    if (isLoginWindowHelperRunning(platform, configuration) != pid) return;
    if (auto folder = openFolder(configuration, false)) folder->remove(loginWindowHelperPIDFile);
}

void writeBootPortsReleased(const OptionalStartupConfiguration& configuration, const std::string& reason) {
    if (!configuration) return;
    if (auto existing = openFolder(configuration, false); existing && existing->exists(bootPortsReleasedFile))
        return;
    if (auto failure = StartupFolder::writeFile(*configuration, bootPortsReleasedFile,
                                                timeField() + " reason=" + reason + "\n")) {
        logMessage("ERROR", handoffTag, "boot release acknowledgement failed error=" + failure->description);
        return;
    }
    logInfo(handoffTag, "boot release acknowledged reason=" + reason);
}

void removeBootServicePIDMarker(const OptionalStartupConfiguration& configuration) {
    if (auto folder = openFolder(configuration, false)) folder->remove(bootServicePIDFile);
}

}  // namespace kavro
