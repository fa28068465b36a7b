// The "--session-server" role: a per-user host of the controlled side of a
// session, started by the user's service manager on the first connection to
// its socket (or by hand). It serves the service channel on
// $XDG_RUNTIME_DIR/kavro/session-server.sock and hosts the pipeline once the
// launch gate opens; the host decides when the process ends (status 0).
#pragma once

#include <optional>

#include "platform/PlatformServices.h"
#include "services/session_server/KAVROSessionServerHost.h"

namespace kavro {

class RunLoop;

// Runs on the main thread's loop; returns the exit status.
int runSessionServer(RunLoop& mainLoop, const platform::PlatformServices& platform);

inline constexpr const char* sessionServerProcessName = "KAVROServer";

}  // namespace kavro
