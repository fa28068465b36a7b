#include <cstdio>
#include <memory>

#include "base/RunLoop.h"
#include "base/Socket.h"
#include "platform/linux/LinuxPlatformServices.h"
#include "runtime/LoggingPlatformReporter.h"
#include "services/boot/BootService.h"
#include "services/loginwindow/LoginWindowHelper.h"
#include "services/session_server/SessionServer.h"
#include "services/startup/AdministratorPromptGate.h"
#include "services/startup/ServiceJobCommand.h"
#include "services/startup/SystemStartupServiceManager.h"
#include "services/supervisor/UISupervisor.h"
#include "session/DesktopApplication.h"
#include "startup/CommandLine.h"
#include "startup/ProcessEntry.h"
#include "ui/DesktopDisplay.h"
#include "ui/KavroApp.h"
#include "usb_service/client/KAVROUSBServerBridge.h"
#include "usb_service/root/RootServer.h"

int main(int argc, char** argv) {
    // --help, --version and unknown options are answered before anything of a role exists.
    if (auto answer = kavro::answerCommandLine(std::vector<std::string>(argv, argv + argc))) {
        std::fputs(answer->standardOutput.c_str(), stdout);
        std::fputs(answer->standardError.c_str(), stderr);
        return answer->exitStatus;
    }
    kavro::RunLoop::blockTerminationSignals();
    kavro::ignoreBrokenPipeSignal();
    kavro::useSystemRootOfBackgroundRole(argc, argv);
    const kavro::platform::PlatformServices platform =
        kavro::platform::makeLinuxPlatformServices(kavro::makeLoggingPlatformReporter());
    kavro::RoleEntries entries;
    // Made on the main loop, so the client's replies and timers run there.
    entries.desktopApplication = [](const kavro::platform::PlatformServices& platform) {
        auto startup = kavro::makeSystemStartupServiceManager(platform);
        kavro::USBServerBridgeDependencies usb;
        // Nobody is there to answer an administrator's prompt: a registration that needs one waits.
        usb.serviceManager = std::make_shared<kavro::AdministratorPromptGate>(
            platform.serviceManager, kavro::StartupJobQueue::create());
        usb.connectToService = platform.connectToService;
        usb.installLocationError = [startup] { return startup->applicationsLocationError(); };
        return kavro::makeDesktopApplication(platform, kavro::KAVROUSBServerBridge::create(std::move(usb)));
    };
    entries.windowedDesktopApplication = {kavro::desktopWindowUnavailableReason,
                                          kavro::runDesktopWindowApplication};
    entries.rootServer = kavro::runRootServer;
    entries.sessionServer = kavro::runSessionServer;
    entries.bootService = kavro::runBootService;
    entries.loginWindowHelper = kavro::runLoginWindowHelper;
    entries.loginWindowGraphicsOwner = kavro::runLoginWindowGraphicsOwner;
    entries.uiSupervisor = kavro::runUISupervisor;
    entries.serviceJobCommand = kavro::runServiceJobCommand;
    return kavro::runProcessEntry(argc, argv, platform, std::move(entries));
}
