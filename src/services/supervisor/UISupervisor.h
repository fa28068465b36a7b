// The role "--ui-supervisor": the user's agent that keeps the desktop
// application running in the user's graphical session. Returns only when the
// run loop does.
#pragma once

#include "platform/PlatformServices.h"

namespace kavro {

class RunLoop;

int runUISupervisor(RunLoop& mainLoop, const platform::PlatformServices& platform);

}  // namespace kavro
