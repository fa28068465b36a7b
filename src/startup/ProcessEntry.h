// The process entry: reads the command line once, runs the one role it
// selects on the main thread and returns the exit status. Roles whose
// subsystem this build lacks set up their log, write the banner, say so and
// end with 0. Call after blocking the termination signals.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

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

// The desktop application with its window, built by the interface layer. It
// runs its own event loop on the main thread and returns the exit status.
struct DesktopWindowApplication {
    // Why no window can be shown (one line); asked before anything of the launch happens.
    std::function<std::optional<std::string>()> unavailableReason;
    std::function<int(int argc, char** argv)> run;
};

// The desktop role runs the windowed application when one is given and the
// environment variable KAVRO_HEADLESS is not "1"; otherwise the headless one
// from the factory on the main run loop (without a factory it holds the lock
// and waits for a termination signal). A windowed launch without a display
// writes the reason to standard error and returns 1.
int runProcessEntry(int argc, char** argv, DesktopApplicationFactory desktopApplication = nullptr,
                    DesktopWindowApplication windowApplication = {});
// KAVRO_HEADLESS=1.
bool isHeadlessDesktopLaunch();

// The desktop launch path up to the application: false when the launch is
// suppressed (the single-instance lock is held elsewhere).
bool prepareDesktopApplicationLaunch();

}  // namespace kavro
