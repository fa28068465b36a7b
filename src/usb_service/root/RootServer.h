// The "--root-server" role: the root service that keeps the bridge cable's
// link usable. It checks that it runs as root, starts the USB monitor on its
// queue, listens on the service socket for the desktop application and serves
// until the monitor ends the process (idle, or after the last client's
// goodbye) or a termination signal arrives.
#pragma once

#include "platform/PlatformServices.h"

namespace kavro {

class RunLoop;

// Runs on the main thread's loop; returns the exit status (1 when not root).
int runRootServer(RunLoop& mainLoop, const platform::PlatformServices& platform);

inline constexpr const char* rootServerProcessName = "KAVROServer";

}  // namespace kavro
