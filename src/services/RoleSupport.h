// Small pieces that the background roles share: how a start-up record's
// registered installation compares with the running one (and the log texts
// for it), the spellings of flags, missing values and ages in their log
// lines, the orderly exit and the routing of termination signals.
#pragma once

#include <signal.h>

#include <memory>
#include <optional>
#include <string>

#include "base/RunLoop.h"
#include "base/Text.h"
#include "startup/StartupConfiguration.h"

namespace kavro {

enum class RegisteredBundle { current, versionDrift, stale };

// current: the registered path is the running installation and its version this build's.
RegisteredBundle compareRegisteredBundle(const StartupUserConfiguration& configuration,
                                         const std::string& currentPath);
// "stale registered path configured_path=... current_path=... configured_version=... current_version=...
// action=exit-success".
std::string staleRegisteredPathText(const StartupUserConfiguration& configuration,
                                    const std::string& currentPath);
// "same-bundle version drift accepted configured_version=... current_version=... path=... action=continue".
std::string versionDriftText(const StartupUserConfiguration& configuration, const std::string& currentPath);
// True unless the registration is stale; a version drift is accepted and
// logged (WARN, under tag). The caller logs a stale registration as it ends.
bool acceptsRunningBundle(const StartupUserConfiguration& configuration, const std::string& currentPath,
                          const char* tag);

// The value, or "-" when it is missing or empty.
std::string orDash(const std::optional<std::string>& value);
// Whole milliseconds, truncated toward zero.
std::string millisecondsText(double seconds);

// The orderly end of a role: the queued log lines written (unless the log is
// stuck for longer than logFlushAtExitSeconds), then status.
[[noreturn]] void flushLogAndExit(int status);

// SIGTERM and SIGINT go to the role's controller (its handleTerminationSignal)
// once it exists; before that they end the loop. The controller is read when
// a signal arrives, so it may be made after this call.
template <typename Controller>
void routeTerminationSignals(RunLoop& loop, const std::shared_ptr<Controller>& controller) {
    loop.setSignalHandler([&controller](int signal) {
        if (signal != SIGTERM && signal != SIGINT) return true;
        if (!controller) return false;
        controller->handleTerminationSignal(signal);
        return true;
    });
}

}  // namespace kavro
