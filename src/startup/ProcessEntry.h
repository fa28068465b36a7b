// The process entry: reads the command line once, runs the one role it
// selects on the main thread and returns the exit status. Roles whose
// subsystem this build lacks set up their log, write the banner, say so and
// end with 0. A desktop application whose X display went away stops in order
// and then ends the process itself with status 1, never returning. Call after
// blocking the termination signals.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/PlatformServices.h"

namespace kavro {

// The desktop application proper, built by a layer above this one. It is made
// on the main run loop once the launch holds the single-instance lock and kept
// until the loop ends; then stop() runs on the loop's thread.
class DesktopApplication {
  public:
    virtual ~DesktopApplication() = default;
    virtual void stop() = 0;
    // SIGUSR1 arrived: the stand-in for pressing the main button while there is no window.
    virtual void handleUserSignal() = 0;
};
using DesktopApplicationFactory =
    std::function<std::unique_ptr<DesktopApplication>(const platform::PlatformServices& platform)>;
class RunLoop;

// The desktop application with its window, built by the interface layer. It
// runs its own event loop on the main thread and returns the exit status.
struct DesktopWindowApplication {
    // Why no window can be shown (one line); asked before anything of the launch happens.
    std::function<std::optional<std::string>()> unavailableReason;
    std::function<int(int argc, char** argv, const platform::PlatformServices& platform)> run;
};

// A role run on the main loop's thread; returns the exit status.
using RoleEntry = std::function<int(RunLoop& mainLoop, const platform::PlatformServices& platform)>;

// The roles that layers above this one build. Without a factory the desktop
// role holds the lock and waits for a termination signal; a missing role
// entry says the role is not available.
struct RoleEntries {
    // The headless desktop application, run on the main loop.
    DesktopApplicationFactory desktopApplication;
    // The desktop application with its window: run unless KAVRO_HEADLESS is "1".
    // A windowed launch without a display writes the reason to standard error and returns 1.
    DesktopWindowApplication windowedDesktopApplication;
    // Run on the main loop's thread and return the exit status.
    RoleEntry rootServer;
    RoleEntry sessionServer;
    RoleEntry bootService;
    RoleEntry loginWindowHelper;
    RoleEntry loginWindowGraphicsOwner;
    RoleEntry uiSupervisor;
    // The privileged sub-command (`kavro --service-job <operation> <label>`,
    // run by pkexec): its arguments after the option; returns the exit status.
    // It builds its own manager, for root and the fixed system folders.
    std::function<int(const std::vector<std::string>& arguments)> serviceJobCommand;
};

// `platform` outlives the call; every role takes its operating-system services from it.
int runProcessEntry(int argc, char** argv, const platform::PlatformServices& platform,
                    RoleEntries entries = {});

// For test installations of the background roles: a folder that stands for
// "/" (sysfs, /run, /home, /var, /etc/systemd). Applied before the platform's
// services are built, since some of them keep the paths they were made with.
inline constexpr const char* systemRootVariable = "KAVRO_SYSTEM_ROOT";
void useSystemRootOfBackgroundRole(int argc, char** argv);
// KAVRO_HEADLESS=1.
bool isHeadlessDesktopLaunch();

// The desktop launch path up to the application: false when the launch is
// suppressed (the single-instance lock is held elsewhere).
bool prepareDesktopApplicationLaunch(const platform::PlatformServices& platform);

}  // namespace kavro
