#include "base/RunLoop.h"
#include "base/Socket.h"
#include "platform/linux/LinuxPlatformServices.h"
#include "session/DesktopApplication.h"
#include "startup/ProcessEntry.h"
#include "usb_service/root/RootServer.h"

int main(int argc, char** argv) {
    kavro::RunLoop::blockTerminationSignals();
    kavro::ignoreBrokenPipeSignal();
    const kavro::platform::PlatformServices platform = kavro::platform::makeLinuxPlatformServices();
    kavro::RoleEntries entries;
    entries.desktopApplication = kavro::makeDesktopApplication;
    entries.rootServer = kavro::runRootServer;
    return kavro::runProcessEntry(argc, argv, platform, std::move(entries));
}
