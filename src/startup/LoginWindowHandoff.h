// The file protocol through which the login-window helper hands the service
// ports to the desktop application: the helper's pid marker, the desktop's
// hand-over request, the helper's release acknowledgement. Files are the only
// channel; every reader treats a missing, stale or malformed file as absent.
// Synchronous on the calling thread; failures are logged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/PlatformServices.h"
#include "startup/StartupConfiguration.h"

namespace kavro {

void resetLoginWindowEpoch(const OptionalStartupConfiguration& configuration);
void writeLoginWindowHelperPIDMarker(int32_t pid, const OptionalStartupConfiguration& configuration);
void clearUIHandoffMarkers(const OptionalStartupConfiguration& configuration);
void writeUIHandoffRequest(const OptionalStartupConfiguration& configuration = std::nullopt);
// True while a request of a living process, at most 30 s old and at most 5 s ahead, is present.
bool readUIHandoffRequest(const platform::PlatformServices& platform,
                          const OptionalStartupConfiguration& configuration = std::nullopt);
// The helper's id while it lives. A recorded id that now names another
// program, as far as this user may see, counts as gone.
std::optional<int32_t> isLoginWindowHelperRunning(
    const platform::PlatformServices& platform,
    const OptionalStartupConfiguration& configuration = std::nullopt);
void removeLoginWindowHelperPIDMarker(const platform::PlatformServices& platform, int32_t pid,
                                      const OptionalStartupConfiguration& configuration);
void writeBootPortsReleased(const OptionalStartupConfiguration& configuration, const std::string& reason);
void removeBootServicePIDMarker(const OptionalStartupConfiguration& configuration);

inline constexpr const char* uiHandoffRequestFile = "ui-handoff.request";
inline constexpr const char* bootPortsReleasedFile = "boot-ports.released";
inline constexpr const char* loginWindowHelperPIDFile = "loginwindow-helper.pid";
inline constexpr const char* bootServicePIDFile = "boot-service.pid";

}  // namespace kavro
