// The process entry: reads the command line once, runs the one role it
// selects on the main thread and returns the exit status. Roles whose
// subsystem this build lacks set up their log, write the banner, say so and
// end with 0. Call after blocking the termination signals.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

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
using DesktopApplicationFactory = std::function<std::unique_ptr<DesktopApplication>()>;
class RunLoop;

// The roles that layers above this one build. Without a factory the desktop
// role holds the lock and waits for a termination signal; a missing role
// entry says the role is not available.
struct RoleEntries {
    DesktopApplicationFactory desktopApplication;
    // Run on the main loop's thread and return the exit status.
    std::function<int(RunLoop& mainLoop)> rootServer;
    std::function<int(RunLoop& mainLoop)> sessionServer;
    // The privileged sub-command (`kavro --service-job <operation> <label>`,
    // run by pkexec): its arguments after the option; returns the exit status.
    std::function<int(const std::vector<std::string>& arguments)> serviceJobCommand;
};

int runProcessEntry(int argc, char** argv, RoleEntries entries = {});

// The desktop launch path up to the application: false when the launch is
// suppressed (the single-instance lock is held elsewhere).
bool prepareDesktopApplicationLaunch();

}  // namespace kavro
