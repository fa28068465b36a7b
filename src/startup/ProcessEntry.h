// The process entry: reads the command line once, runs the one role it
// selects on the main thread and returns the exit status. Roles whose
// subsystem this build lacks set up their log, write the banner, say so and
// end with 0. Call after blocking the termination signals.
#pragma once

namespace kavro {

int runProcessEntry(int argc, char** argv);

// The desktop launch path up to the application: false when the launch is
// suppressed (the single-instance lock is held elsewhere).
bool prepareDesktopApplicationLaunch();

}  // namespace kavro
