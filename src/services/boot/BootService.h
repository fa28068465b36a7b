// The role "--boot-service": the machine's boot coordinator, run as root by
// the service manager from boot on. Returns only when the run loop does.
#pragma once

namespace kavro {

class RunLoop;

int runBootService(RunLoop& mainLoop);

}  // namespace kavro
