#include "startup/StartupMarkers.h"

#include <cerrno>

#include "base/Json.h"
#include "base/Paths.h"
#include "base/Text.h"
#include "base/Time.h"
#include "platform/ProcessTable.h"
#include "runtime/Logger.h"
#include "startup/ProcessRole.h"
#include "startup/StartupClock.h"
#include "startup/StartupFolder.h"
#include "startup/StartupText.h"

namespace kavro {

namespace {

constexpr const char* tag = "STARTUP][UI";

std::optional<StartupFolder> openFolder(const OptionalStartupConfiguration& configuration, bool create,
                                        FileError* error = nullptr) {
    return StartupFolder::open(resolveStartupConfiguration(configuration), create, error);
}

// "boot=<token> time=<ISO 8601> <field>" and a line feed.
std::string bootStampedLine(const std::string& fields) {
    return "boot=" + currentBootToken() + " time=" + iso8601Seconds(startupClock().now()) + " " + fields +
           "\n";
}

std::optional<FileError> writeMarker(const char* file, const std::string& reason) {
    return StartupFolder::writeFile(resolveStartupConfiguration(std::nullopt), file,
                                    bootStampedLine("reason=" + reason));
}

bool hasMarkerForCurrentBoot(const OptionalStartupConfiguration& configuration, const char* file,
                             const char* staleLine) {
    auto folder = openFolder(configuration, false);
    if (!folder) return false;
    auto text = readUTF8(*folder, file);
    if (!text) return false;
    if (isMarkerOfBoot(*text, currentBootToken())) return true;
    folder->remove(file);
    logInfo(tag, staleLine);
    return false;
}

void removeGUIMarkers(const StartupFolder& folder) {
    folder.remove(guiInstancePIDFile);
    folder.remove(guiInstanceRecordFile);
}

}  // namespace

std::string encodeGUIInstanceRecord(const GUIInstanceRecord& record) {
    Json object = Json::object();
    object["pid"] = record.pid;
    object["supervised"] = record.supervised;
    object["bundlePath"] = record.bundlePath;
    object["appVersion"] = record.appVersion;
    object["startedAt"] = secondsSinceReferenceDate(record.startedAt);
    return encodePrettySortedJSON(object);
}

std::optional<GUIInstanceRecord> decodeGUIInstanceRecord(const std::string& text) {
    auto json = parseJSON(text);
    if (!json || !json->is_object()) return std::nullopt;
    const Json& o = *json;
    auto typed = [&](const char* key, auto test) { return o.contains(key) && (o.at(key).*test)(); };
    if (!typed("pid", &Json::is_number_integer) || !typed("supervised", &Json::is_boolean) ||
        !typed("bundlePath", &Json::is_string) || !typed("appVersion", &Json::is_string) ||
        !typed("startedAt", &Json::is_number)) {
        return std::nullopt;
    }
    int64_t pid = o.at("pid").get<int64_t>();
    if (pid < 1 || pid > INT32_MAX) return std::nullopt;
    GUIInstanceRecord record;
    record.pid = static_cast<int32_t>(pid);
    record.supervised = o.at("supervised").get<bool>();
    record.bundlePath = o.at("bundlePath").get<std::string>();
    record.appVersion = o.at("appVersion").get<std::string>();
    record.startedAt = fromSecondsSinceReferenceDate(o.at("startedAt").get<double>());
    return record;
}

std::optional<int32_t> parsePositiveProcessID(std::string_view text) {
    std::string value = trimmed(text);
    std::string_view digits = value;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty() || digits.front() == '+') return std::nullopt;
    auto parsed = parseInt64(digits);
    if (!parsed || *parsed < 1 || *parsed > INT32_MAX) return std::nullopt;
    return static_cast<int32_t>(*parsed);
}

bool isMarkerOfBoot(std::string_view text, std::string_view bootToken) {
    for (const auto& token : whitespaceTokens(text)) {
        if (startsWith(token, "boot=")) return std::string_view(token).substr(5) == bootToken;
    }
    return false;
}

void writeSystemTerminationMarker(const std::string& reason) {
    if (auto failure = writeMarker(systemTerminationMarkerFile, reason)) {
        logMessage("ERROR", tag, "system termination marker write failed error=" + failure->description);
        return;
    }
    logMessage("WARN", tag, "system termination marker written reason=" + reason);
}

bool hasSystemTerminationMarkerForCurrentBoot(const OptionalStartupConfiguration& configuration) {
    return hasMarkerForCurrentBoot(configuration, systemTerminationMarkerFile,
                                   "stale system termination marker removed reason=new-boot");
}

void writeUserQuitMarker(const std::string& reason) {
    if (auto failure = writeMarker(userQuitMarkerFile, reason)) {
        logMessage("ERROR", tag, "user quit marker write failed error=" + failure->description);
        return;
    }
    logInfo(tag, "user quit marker written reason=" + reason);
}

bool hasUserQuitMarkerForCurrentBoot(const OptionalStartupConfiguration& configuration) {
    return hasMarkerForCurrentBoot(configuration, userQuitMarkerFile,
                                   "stale user quit marker removed reason=new-boot");
}

void clearUserQuitMarker(const OptionalStartupConfiguration& configuration, const std::string& reason) {
    auto folder = openFolder(configuration, false);
    if (!folder || !folder->exists(userQuitMarkerFile)) return;
    if (auto failure = folder->remove(userQuitMarkerFile)) {
        logMessage("WARN", tag,
                   "user quit marker clear failed reason=" + reason + " error=" + failure->description);
        return;
    }
    logInfo(tag, "user quit marker cleared reason=" + reason);
}

void writeLoginWindowServerStatus(const ConsoleUserLookup& console,
                                  const OptionalStartupConfiguration& configuration, const std::string& state,
                                  const std::string& detail) {
    OptionalStartupConfiguration chosen = configuration;
    if (!chosen) chosen = loadStartupUserConfigurations(console);
    if (!chosen) chosen = readStartupConfiguration(Paths::homeDirectory());
    if (!chosen) return;
    if (auto failure = StartupFolder::writeFile(*chosen, loginWindowServerStatusFile,
                                                bootStampedLine("state=" + state + " detail=" + detail))) {
        logMessage("WARN", "STARTUP][LOGINWINDOW",
                   "status write failed state=" + state + " error=" + failure->description);
    }
}

std::optional<std::string> readLoginWindowServerStatus(const ConsoleUserLookup& console,
                                                       const OptionalStartupConfiguration& configuration) {
    OptionalStartupConfiguration chosen = configuration;
    if (!chosen) chosen = readStartupConfiguration(Paths::homeDirectory());
    if (!chosen) chosen = loadStartupUserConfigurations(console);
    if (!chosen) return std::nullopt;
    auto folder = StartupFolder::open(*chosen, false);
    if (!folder) return std::nullopt;
    auto text = readUTF8(*folder, loginWindowServerStatusFile);
    if (!text || !isMarkerOfBoot(*text, currentBootToken())) return std::nullopt;
    return trimmed(*text);
}

void writeGUIInstanceMarker(int32_t pid, bool supervised) {
    GUIInstanceRecord record{pid, supervised, standardizedPath(ownAppBundlePath()), kavroBuildVersion,
                             startupClock().now()};
    FileError error;
    std::optional<FileError> failure;
    if (auto folder = openFolder(std::nullopt, true, &error)) {
        failure = folder->write(guiInstancePIDFile, std::to_string(pid) + "\n");
        if (!failure) failure = folder->write(guiInstanceRecordFile, encodeGUIInstanceRecord(record));
    } else {
        failure = error;
    }
    if (failure) {
        logMessage(
            "ERROR", tag,
            "instance marker write failed pid=" + std::to_string(pid) + " error=" + failure->description);
        return;
    }
    logInfo(tag, "instance marker written pid=" + std::to_string(pid) +
                     " supervised=" + (supervised ? "1" : "0") + " version=" + kavroBuildVersion +
                     " bundle=" + record.bundlePath);
}

std::optional<GUIInstanceRecord> readGUIInstanceRecord(const OptionalStartupConfiguration& configuration) {
    auto folder = openFolder(configuration, false);
    if (!folder) return std::nullopt;
    auto text = folder->read(guiInstanceRecordFile);
    if (!text) return std::nullopt;
    return decodeGUIInstanceRecord(*text);
}

std::optional<int32_t> readGUIInstancePID(const OptionalStartupConfiguration& configuration) {
    auto folder = openFolder(configuration, false);
    if (!folder) return std::nullopt;
    auto text = readUTF8(*folder, guiInstancePIDFile);
    if (!text) return std::nullopt;
    return parsePositiveProcessID(*text);
}

void removeGUIInstanceMarker(int32_t pid) {
    auto configuration = resolveStartupConfiguration(std::nullopt);
    if (readGUIInstancePID(configuration) != pid) return;
    if (auto folder = StartupFolder::open(configuration, false)) removeGUIMarkers(*folder);
}

void clearGUIInstanceMarkers(const OptionalStartupConfiguration& configuration, const std::string& reason) {
    auto folder = openFolder(configuration, false);
    if (!folder) return;
    bool existed = folder->exists(guiInstancePIDFile) || folder->exists(guiInstanceRecordFile);
    removeGUIMarkers(*folder);
    if (existed) logMessage("WARN", tag, "stale GUI markers removed reason=" + reason);
}

void removeStaleGUIInstanceMarker(const platform::ProcessTable& processes,
                                  const OptionalStartupConfiguration& configuration) {
    auto resolved = resolveStartupConfiguration(configuration);
    auto pid = readGUIInstancePID(resolved);
    if (!pid || processes.isAlive(*pid)) return;
    if (auto folder = StartupFolder::open(resolved, false)) removeGUIMarkers(*folder);
}

}  // namespace kavro
