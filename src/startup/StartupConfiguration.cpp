#include "startup/StartupConfiguration.h"

#include <dirent.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "base/CFree.h"
#include "base/Json.h"
#include "base/Paths.h"
#include "base/Text.h"
#include "base/Time.h"
#include "platform/UserAccounts.h"
#include "runtime/Logger.h"
#include "runtime/ServiceLogDirectory.h"
#include "startup/LocalPeerIdentity.h"
#include "startup/ProcessRole.h"
#include "startup/StartupClock.h"
#include "startup/StartupFolder.h"

namespace kavro {

namespace {

std::optional<uint32_t> decodeUInt32(const Json& value) {
    if (value.is_number_unsigned()) {
        auto v = value.get<uint64_t>();
        if (v <= UINT32_MAX) return static_cast<uint32_t>(v);
    } else if (value.is_number_integer()) {
        auto v = value.get<int64_t>();
        if (v >= 0 && v <= static_cast<int64_t>(UINT32_MAX)) return static_cast<uint32_t>(v);
    } else if (value.is_number_float()) {
        double v = value.get<double>();
        if (v >= 0 && v <= UINT32_MAX && std::floor(v) == v) return static_cast<uint32_t>(v);
    }
    return std::nullopt;
}

// Absent or null: none; present with another type: the record is invalid.
bool decodeOptionalString(const Json& object, const char* key, std::optional<std::string>& out) {
    auto found = object.find(key);
    if (found == object.end() || found->is_null()) return true;
    if (!found->is_string()) return false;
    out = found->get<std::string>();
    return true;
}

}  // namespace

std::string encodeStartupUserConfiguration(const StartupUserConfiguration& c) {
    Json object = Json::object();
    object["username"] = c.username;
    object["homeDirectory"] = c.homeDirectory;
    object["uid"] = c.uid;
    object["gid"] = c.gid;
    if (c.peerIDSuffix) object["peerIDSuffix"] = *c.peerIDSuffix;
    object["enabled"] = c.enabled;
    object["updatedAt"] = secondsSinceReferenceDate(c.updatedAt);
    if (c.bundlePath) object["bundlePath"] = *c.bundlePath;
    if (c.appVersion) object["appVersion"] = *c.appVersion;
    return encodePrettySortedJSON(object);
}

OptionalStartupConfiguration decodeStartupUserConfiguration(const std::string& text) {
    auto json = parseJSON(text);
    if (!json || !json->is_object()) return std::nullopt;
    const Json& o = *json;
    auto has = [&](const char* key) { return o.contains(key) && !o.at(key).is_null(); };
    if (!has("username") || !has("homeDirectory") || !has("uid") || !has("gid") || !has("enabled") ||
        !has("updatedAt")) {
        return std::nullopt;
    }
    if (!o.at("username").is_string() || !o.at("homeDirectory").is_string() ||
        !o.at("enabled").is_boolean() || !o.at("updatedAt").is_number()) {
        return std::nullopt;
    }
    auto uid = decodeUInt32(o.at("uid"));
    auto gid = decodeUInt32(o.at("gid"));
    if (!uid || !gid) return std::nullopt;
    StartupUserConfiguration c;
    c.username = o.at("username").get<std::string>();
    c.homeDirectory = o.at("homeDirectory").get<std::string>();
    c.uid = *uid;
    c.gid = *gid;
    c.enabled = o.at("enabled").get<bool>();
    c.updatedAt = fromSecondsSinceReferenceDate(o.at("updatedAt").get<double>());
    if (!decodeOptionalString(o, "peerIDSuffix", c.peerIDSuffix) ||
        !decodeOptionalString(o, "bundlePath", c.bundlePath) ||
        !decodeOptionalString(o, "appVersion", c.appVersion)) {
        return std::nullopt;
    }
    return c;
}

std::string startupDirectory(const StartupUserConfiguration& configuration) {
    return Paths::startupDirectory(configuration.homeDirectory);
}

std::string startupLogFile(const StartupUserConfiguration& configuration) {
    return joinPath(Paths::userLogDirectory(configuration.homeDirectory), Paths::logFileName);
}

OptionalStartupConfiguration readStartupConfiguration(const std::string& homeDirectory) {
    StartupUserConfiguration owner;
    owner.homeDirectory = homeDirectory;
    auto folder = StartupFolder::open(owner, false);
    if (!folder) return std::nullopt;
    auto text = folder->read(Paths::startupRecordFileName);
    if (!text) return std::nullopt;
    return decodeStartupUserConfiguration(*text);
}

StartupUserConfiguration currentUserStartupConfiguration(bool enabled) {
    StartupUserConfiguration c;
    c.username = Paths::userName();
    c.homeDirectory = Paths::homeDirectory();
    c.uid = ::getuid();
    c.gid = ::getgid();
    c.peerIDSuffix = localPeerID();
    c.enabled = enabled;
    c.updatedAt = startupClock().now();
    c.bundlePath = ownAppBundlePath();
    c.appVersion = kavroBuildVersion;
    return c;
}

StartupUserConfiguration resolveStartupConfiguration(const OptionalStartupConfiguration& configuration) {
    if (configuration) return *configuration;
    if (auto stored = readStartupConfiguration(Paths::homeDirectory())) return *stored;
    return currentUserStartupConfiguration(true);
}

OptionalStartupConfiguration loadStartupUserConfigurations(const ConsoleUserLookup& lookup) {
    const auto account = servedUserAccount(lookup);
    if (!account) return std::nullopt;
    StartupUserConfiguration owner;
    owner.username = account->name;
    owner.homeDirectory = account->homeDirectory;
    owner.uid = account->uid;
    owner.gid = account->gid;
    const auto folder = StartupFolder::open(owner, false);
    if (!folder) return std::nullopt;
    const auto text = folder->read(Paths::startupRecordFileName);
    if (!text) return std::nullopt;
    auto record = decodeStartupUserConfiguration(*text);
    if (!record || !record->enabled) return std::nullopt;
    record->username = owner.username;
    record->homeDirectory = owner.homeDirectory;
    record->uid = owner.uid;
    record->gid = owner.gid;
    return record;
}

std::optional<FileError> writeStartupUserConfiguration(const StartupUserConfiguration& configuration) {
    return StartupFolder::writeFile(configuration, Paths::startupRecordFileName,
                                    encodeStartupUserConfiguration(configuration));
}

OptionalStartupConfiguration refreshStartupConfigurationVersion() {
    auto stored = readStartupConfiguration(Paths::homeDirectory());
    if (!stored || !stored->enabled) return std::nullopt;
    const std::string current = standardizedPath(ownAppBundlePath());
    if (!stored->bundlePath || *stored->bundlePath != current) return stored;
    if (stored->appVersion == std::optional<std::string>(kavroBuildVersion)) return stored;
    StartupUserConfiguration updated = *stored;
    updated.enabled = true;
    updated.updatedAt = startupClock().now();
    updated.bundlePath = current;
    updated.appVersion = kavroBuildVersion;
    const std::string old = stored->appVersion.value_or("-");
    if (auto failure = writeStartupUserConfiguration(updated)) {
        logMessage("WARN", "STARTUP][UPGRADE",
                   "configuration version refresh failed old=" + old + " new=" + kavroBuildVersion +
                       " error=" + failure->description + " action=continue-same-bundle");
        return stored;
    }
    logInfo("STARTUP][UPGRADE", "same-bundle configuration version refreshed old=" + old + " new=" +
                                    kavroBuildVersion + " path=" + current + " action=keep-registered-jobs");
    return updated;
}

std::string currentBootToken() {
    auto text = readFile(Paths::system("/proc/sys/kernel/random/boot_id"), 4096);
    std::string token = text ? trimmed(*text) : "";
    if (!token.empty()) return token;
    timespec realtime{}, boottime{};
    ::clock_gettime(CLOCK_REALTIME, &realtime);
    ::clock_gettime(CLOCK_BOOTTIME, &boottime);
    return std::to_string(static_cast<int64_t>(realtime.tv_sec) - static_cast<int64_t>(boottime.tv_sec));
}

void configureStartupLogging() {
    // The user's own process, writing into its own home.
    const std::string file = startupLogFile(resolveStartupConfiguration(std::nullopt));
    configureLogDestinations(file, file);
}

void configureFallbackLogging() {
    // The fallback writers share this very file, so nothing separate is left to import.
    std::string file = startupLogFile(resolveStartupConfiguration(std::nullopt));
    mergeLogFile(file, "boot-fallback");
    mergeLogFile(file, "loginwindow-fallback");
}

void configureSharedLog(const OptionalStartupConfiguration& configuration, const ConsoleUserLookup& lookup) {
    const LogFileLocation location =
        configuration ? LogFileLocation::inHome(configuration->homeDirectory,
                                                FileOwner{configuration->uid, configuration->gid})
                      : serviceLogFile(lookup);
    // A home that refuses the line (a link planted in it) does not silence a root role.
    configureLogDestinations(location, LogFileLocation::shared());
}

}  // namespace kavro
