#include "base/RunLoop.h"
#include "base/Socket.h"
#include "platform/linux/LinuxPlatformServices.h"
#include "session/DesktopApplication.h"
#include "startup/ProcessEntry.h"

int main(int argc, char** argv) {
    kavro::RunLoop::blockTerminationSignals();
    kavro::ignoreBrokenPipeSignal();
    const kavro::platform::PlatformServices platform = kavro::platform::makeLinuxPlatformServices();
    return kavro::runProcessEntry(argc, argv, platform, kavro::makeDesktopApplication);
}
