#include <memory>

#include "base/RunLoop.h"
#include "base/Socket.h"
#include "services/session_server/SessionServer.h"
#include "services/startup/ServiceJobCommand.h"
#include "services/startup/StartupServiceManager.h"
#include "session/DesktopApplication.h"
#include "startup/ProcessEntry.h"
#include "usb_service/client/KAVROUSBServerBridge.h"
#include "usb_service/root/RootServer.h"

int main(int argc, char** argv) {
    kavro::RunLoop::blockTerminationSignals();
    kavro::ignoreBrokenPipeSignal();
    kavro::RoleEntries entries;
    // Made on the main loop, so the client's replies and timers run there.
    entries.desktopApplication = [] {
        auto startup = std::make_shared<kavro::StartupServiceManager>();
        kavro::USBServerBridgeDependencies usb;
        usb.installLocationError = [startup] { return startup->applicationsLocationError(); };
        return kavro::makeDesktopApplication(kavro::KAVROUSBServerBridge::create(std::move(usb)));
    };
    entries.rootServer = kavro::runRootServer;
    entries.sessionServer = kavro::runSessionServer;
    entries.serviceJobCommand = kavro::runServiceJobCommand;
    return kavro::runProcessEntry(argc, argv, std::move(entries));
}
