#include "services/boot/BootService.h"

#include <signal.h>
#include <unistd.h>

#include "base/RunLoop.h"
#include "platform/ProcessTable.h"
#include "runtime/Logger.h"
#include "services/RoleSupport.h"
#include "services/boot/BootServiceController.h"
#include "services/startup/DiskEncryptionProbe.h"
#include "startup/ConsoleUser.h"
#include "startup/LoginWindowHandoff.h"
#include "startup/ProcessRole.h"
#include "startup/StartupDebugGuard.h"
#include "startup/StartupMarkers.h"

namespace kavro {

int runBootService(RunLoop& mainLoop, const platform::PlatformServices& platform) {
    const OptionalStartupConfiguration configuration =
        loadStartupUserConfigurations(consoleUserLookup(platform));
    configureSharedLog(configuration, consoleUserLookup(platform));
    configureProcessLogging(kavroBuildVersion);
    StartupDebugGuard::logRoleState(ProcessRole::bootService, configuration);

    BootServiceDependencies dependencies;
    dependencies.executor = mainExecutorPtr();
    dependencies.consoleUser = [platform] { return currentConsoleUser(platform); };
    dependencies.loginWindowHelperPID = [platform](const OptionalStartupConfiguration& configuration) {
        return isLoginWindowHelperRunning(platform, configuration);
    };
    dependencies.uiHandoffRequest = [platform](const OptionalStartupConfiguration& configuration) {
        return readUIHandoffRequest(platform, configuration);
    };
    dependencies.readLoginWindowStatus = [platform](const OptionalStartupConfiguration& configuration) {
        return readLoginWindowServerStatus(consoleUserLookup(platform), configuration);
    };
    dependencies.writeLoginWindowStatus = [platform](const OptionalStartupConfiguration& configuration,
                                                     const std::string& state, const std::string& detail) {
        writeLoginWindowServerStatus(consoleUserLookup(platform), configuration, state, detail);
    };
    dependencies.isPauseActive = StartupDebugGuard::isPauseActive;
    dependencies.removeBootServicePIDMarker = removeBootServicePIDMarker;
    dependencies.ownBundlePath = ownAppBundlePath;
    dependencies.diskEncryptionStatusOutput = [] { return DiskEncryptionProbe::system().statusOutput(); };
    dependencies.currentLogFilePath = currentLogFilePath;
    dependencies.processes = platform.processes;
    dependencies.serviceManager = platform.serviceManager;
    dependencies.jobControl = platform.serviceJobControl;
    dependencies.exitProcess = flushLogAndExit;
    dependencies.pid = ::getpid();
    dependencies.uid = ::getuid();
    dependencies.euid = ::geteuid();

    std::shared_ptr<BootServiceController> controller;
    mainLoop.post([&controller, &configuration, &dependencies] {
        controller = BootServiceController::create(configuration, std::move(dependencies));
        controller->start();
    });
    mainLoop.setSignalHandler([&controller](int signal) {
        if ((signal == SIGTERM || signal == SIGINT) && controller)
            controller->handleTerminationSignal(signal);
        return true;
    });
    mainLoop.run();
    flushLogQueueWithin(logFlushAtExitSeconds);
    return 0;
}

}  // namespace kavro
