// The per-user start-up record ("boot-config.json" in the user's start-up
// folder) that ties every role to the user who enabled start-up, the boot
// token that tells markers of this boot from older ones, and the log set-ups
// of the roles. Synchronous on the calling thread; every call reads the files
// again, nothing is cached.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/Clock.h"
#include "base/FileSystem.h"
#include "platform/UserAccounts.h"
#include "runtime/ServiceLogDirectory.h"

namespace kavro {

struct StartupUserConfiguration {
    std::string username;
    std::string homeDirectory;
    uint32_t uid = 0;
    uint32_t gid = 0;
    std::optional<std::string> peerIDSuffix;
    bool enabled = false;
    WallTime updatedAt{};
    std::optional<std::string> bundlePath;
    std::optional<std::string> appVersion;

    bool operator==(const StartupUserConfiguration&) const = default;
};

using OptionalStartupConfiguration = std::optional<StartupUserConfiguration>;

// Pretty-printed JSON with sorted keys; absent optionals are left out.
std::string encodeStartupUserConfiguration(const StartupUserConfiguration& configuration);
// None unless the six required keys have their JSON types (uid and gid whole numbers in 0...2^32-1).
OptionalStartupConfiguration decodeStartupUserConfiguration(const std::string& text);

std::string startupDirectory(const StartupUserConfiguration& configuration);
std::string startupLogFile(const StartupUserConfiguration& configuration);

// The record in that home's start-up folder, enabled or not.
OptionalStartupConfiguration readStartupConfiguration(const std::string& homeDirectory);
// A new record for the user running this process; writes nothing but may create the stored peer id.
StartupUserConfiguration currentUserStartupConfiguration(bool enabled);
// The given record, else the current user's stored one, else a fresh enabled one.
StartupUserConfiguration resolveStartupConfiguration(const OptionalStartupConfiguration& configuration);
// The enabled record of the account the root roles serve (servedUserAccount),
// read through that account's own folders. Name, home and ids come from the
// password database, never from the file's text.
OptionalStartupConfiguration loadStartupUserConfigurations(const ConsoleUserLookup& lookup);
std::optional<FileError> writeStartupUserConfiguration(const StartupUserConfiguration& configuration);
// Brings the stored record of this same installation up to the running
// version; returns the record in force afterwards.
OptionalStartupConfiguration refreshStartupConfigurationVersion();

// Names the current boot; equal in every process of one boot.
std::string currentBootToken();

void configureStartupLogging();
void configureFallbackLogging();
void configureSharedLog(const OptionalStartupConfiguration& configuration, const ConsoleUserLookup& lookup);

}  // namespace kavro
