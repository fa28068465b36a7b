// The role "--boot-service": the machine's boot coordinator, run as root by
// the service manager from boot on. Returns only when the run loop does.
#pragma once

#include "platform/PlatformServices.h"

namespace kavro {

class RunLoop;

int runBootService(RunLoop& mainLoop, const platform::PlatformServices& platform);

}  // namespace kavro
