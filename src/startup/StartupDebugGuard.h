// The development pause: a development launch of the desktop application
// stands the background services down for the current boot (a pause record
// tied to the boot token, an early stop of their processes, a request for the
// desktop application to pause their jobs); a later manual launch lifts it.
// Operations of the calling thread; failures are logged, never thrown.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/Clock.h"
#include "platform/ProcessTable.h"
#include "startup/ProcessRole.h"
#include "startup/StartupConfiguration.h"

namespace kavro {

struct StartupDebugGuard {
    struct PauseRecord {
        std::string bootToken;
        WallTime createdAt{};
        int32_t pid = 0;
        std::string executablePath;

        bool operator==(const PauseRecord&) const = default;
    };

    // Which background processes the early stop ends. The pattern names the
    // processes in the log; the role option selects them among our own.
    struct EarlyStopTarget {
        const char* pattern;
        const char* roleOption;
    };

    static std::string encodePauseRecord(const PauseRecord& record);
    static std::optional<PauseRecord> decodePauseRecord(const std::string& text);

    static bool isDevelopmentBundle();
    static bool isPauseActive(const OptionalStartupConfiguration& configuration);
    static void clearPause(const OptionalStartupConfiguration& configuration, const std::string& reason);
    static bool clearPauseIfActive(const OptionalStartupConfiguration& configuration,
                                   const std::string& reason);
    static void writePause(const StartupUserConfiguration& configuration, const std::string& reason);
    static void writeRequest(const std::string& name, const StartupUserConfiguration& configuration,
                             const std::string& reason);
    static bool consumeRequest(const std::string& name,
                               const OptionalStartupConfiguration& configuration = std::nullopt);
    static void stopBackgroundProcessesEarly(const platform::ProcessTable& processes);
    static void handleManualUILaunch(const platform::ProcessTable& processes);
    static void logRoleState(ProcessRole role, const OptionalStartupConfiguration& configuration);
};

inline constexpr StartupDebugGuard::EarlyStopTarget earlyStopPatterns[] = {
    {"Kavro.*--ui-supervisor", uiSupervisorOption},
    {"Kavro.*--supervised-ui", supervisedUIOption},
    {"KAVROServer.*--loginwindow-helper", loginWindowHelperOption},
    {"KAVROServer.*--session-server", sessionServerOption},
};

inline constexpr const char* developmentPauseFile = "development-background-pause.json";
inline constexpr const char* developmentRefreshRequestFile = "development-background-refresh.request";
inline constexpr const char* developmentResumeRequestFile = "development-background-resume.request";
inline constexpr const char* forceDevelopmentPauseVariable = "KAVRO_FORCE_DEVELOPMENT_PAUSE";
inline constexpr const char* allowBackgroundDuringDebugVariable = "KAVRO_ALLOW_BACKGROUND_DURING_DEBUG";

}  // namespace kavro
