// The systemd unit files of one background job: a service, and beside it a
// socket unit for a job started by its first client, or a path unit for a job
// kept alive while a marker file exists. Pure text; any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/ServiceManager.h"

namespace kavro::platform {

struct SystemdUnitFile {
    std::string name;  // "com.brenlow.kavro.usb-server.socket"
    std::string text;

    bool operator==(const SystemdUnitFile&) const = default;
};

// The service unit last; the executable runs with the job's arguments.
std::vector<SystemdUnitFile> systemdUnitFiles(const ServiceJob& job, const std::string& executable);
// Every unit name of the job, the service last.
std::vector<std::string> systemdUnitNames(const ServiceJob& job);
// The units that carry an [Install] section: what enabling the job enables.
std::vector<std::string> systemdInstalledUnitNames(const ServiceJob& job);

// One ExecStart word: as it is when plain, else quoted with its specifier
// and variable characters doubled.
std::string systemdExecArgument(const std::string& argument);

// A unit file's boolean key in its [Unit] section; none when the file has no such key.
std::optional<bool> systemdUnitBoolean(const std::string& text, const std::string& key);

// A service unit written for a job, read back; none without a command to run.
std::optional<ServiceDefinition> parseSystemdServiceUnit(const std::string& text);

// The keys of our own in a unit's [Unit] section: the session type a job
// serves, and whether a package (yes) or this program (no) installed it.
inline constexpr const char* sessionTypeUnitKey = "X-KAVROSessionType";
inline constexpr const char* installerManagedUnitKey = "X-KAVROInstallerManaged";

}  // namespace kavro::platform
