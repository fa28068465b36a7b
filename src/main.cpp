#include "base/RunLoop.h"
#include "base/Socket.h"
#include "session/DesktopApplication.h"
#include "startup/ProcessEntry.h"
#include "ui/DesktopDisplay.h"
#include "ui/KavroApp.h"
#include "usb_service/client/KAVROUSBServerBridge.h"
#include "usb_service/root/RootServer.h"

int main(int argc, char** argv) {
    kavro::RunLoop::blockTerminationSignals();
    kavro::ignoreBrokenPipeSignal();
    kavro::RoleEntries entries;
    // Made on the main loop, so the client's replies and timers run there.
    entries.desktopApplication = [] {
        return kavro::makeDesktopApplication(kavro::KAVROUSBServerBridge::create());
    };
    entries.windowedDesktopApplication = {kavro::desktopWindowUnavailableReason,
                                          kavro::runDesktopWindowApplication};
    entries.rootServer = kavro::runRootServer;
    return kavro::runProcessEntry(argc, argv, std::move(entries));
}
