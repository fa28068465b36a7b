// The facts one role leaves for another in the start-up folder: the power-off
// and user-quit markers and the login-window status (valid for one boot), and
// the record of the running desktop application ("ui.pid", "ui-instance.json").
// Synchronous on the calling thread; writes replace files atomically; failures
// are logged, never returned.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/Clock.h"
#include "platform/ProcessTable.h"
#include "runtime/ServedUser.h"
#include "startup/StartupConfiguration.h"

namespace kavro {

struct GUIInstanceRecord {
    int32_t pid = 0;
    bool supervised = false;
    std::string bundlePath;
    std::string appVersion;
    WallTime startedAt{};

    bool operator==(const GUIInstanceRecord&) const = default;
};

std::string encodeGUIInstanceRecord(const GUIInstanceRecord& record);
// None when a key is missing or mistyped, or pid is below 1.
std::optional<GUIInstanceRecord> decodeGUIInstanceRecord(const std::string& text);

// A decimal 32-bit signed integer after trimming (optional sign, digits only); none unless above 0.
std::optional<int32_t> parsePositiveProcessID(std::string_view text);
// True when the text's "boot=" field, compared whole, is the given token.
bool isMarkerOfBoot(std::string_view text, std::string_view bootToken);

void writeSystemTerminationMarker(const std::string& reason);
bool hasSystemTerminationMarkerForCurrentBoot(const OptionalStartupConfiguration& configuration);
void writeUserQuitMarker(const std::string& reason);
bool hasUserQuitMarkerForCurrentBoot(const OptionalStartupConfiguration& configuration);
void clearUserQuitMarker(const OptionalStartupConfiguration& configuration, const std::string& reason);

// Without a configuration, the console user's (found through `console`) or the home folder's.
void writeLoginWindowServerStatus(const ConsoleUserLookup& console,
                                  const OptionalStartupConfiguration& configuration, const std::string& state,
                                  const std::string& detail);
std::optional<std::string> readLoginWindowServerStatus(const ConsoleUserLookup& console,
                                                       const OptionalStartupConfiguration& configuration);

void writeGUIInstanceMarker(int32_t pid, bool supervised);
std::optional<GUIInstanceRecord> readGUIInstanceRecord(const OptionalStartupConfiguration& configuration);
std::optional<int32_t> readGUIInstancePID(const OptionalStartupConfiguration& configuration);
void removeGUIInstanceMarker(int32_t pid);
void clearGUIInstanceMarkers(const OptionalStartupConfiguration& configuration, const std::string& reason);
// Removes the record when `processes` says its pid is gone.
void removeStaleGUIInstanceMarker(const platform::ProcessTable& processes,
                                  const OptionalStartupConfiguration& configuration);

inline constexpr const char* systemTerminationMarkerFile = "ui-system-termination.flag";
inline constexpr const char* userQuitMarkerFile = "ui-user-quit.flag";
inline constexpr const char* loginWindowServerStatusFile = "loginwindow-server.status";
inline constexpr const char* guiInstancePIDFile = "ui.pid";
inline constexpr const char* guiInstanceRecordFile = "ui-instance.json";

}  // namespace kavro
