#include "services/boot/BootService.h"

#include <signal.h>
#include <unistd.h>

#include "base/RunLoop.h"
#include "platform/ProcessTable.h"
#include "runtime/Logger.h"
#include "services/RoleSupport.h"
#include "services/boot/BootServiceController.h"
#include "services/startup/DiskEncryptionProbe.h"
#include "startup/LoginWindowHandoff.h"
#include "startup/ProcessRole.h"
#include "startup/StartupDebugGuard.h"
#include "startup/StartupMarkers.h"

namespace kavro {

int runBootService(RunLoop& mainLoop) {
    const OptionalStartupConfiguration configuration = loadStartupUserConfigurations();
    configureSharedLog(configuration);
    configureProcessLogging(kavroBuildVersion);
    StartupDebugGuard::logRoleState(ProcessRole::bootService, configuration);

    BootServiceDependencies dependencies;
    dependencies.executor = mainExecutorPtr();
    dependencies.consoleUser = currentConsoleUser;
    dependencies.loginWindowHelperPID = [](const OptionalStartupConfiguration& configuration) {
        return isLoginWindowHelperRunning(configuration);
    };
    dependencies.uiHandoffRequest = [](const OptionalStartupConfiguration& configuration) {
        return readUIHandoffRequest(configuration);
    };
    dependencies.readLoginWindowStatus = readLoginWindowServerStatus;
    dependencies.writeLoginWindowStatus = writeLoginWindowServerStatus;
    dependencies.isPauseActive = StartupDebugGuard::isPauseActive;
    dependencies.removeBootServicePIDMarker = removeBootServicePIDMarker;
    dependencies.ownBundlePath = ownAppBundlePath;
    dependencies.diskEncryptionStatusOutput = [] { return DiskEncryptionProbe::system().statusOutput(); };
    dependencies.currentLogFilePath = currentLogFilePath;
    dependencies.processes =
        std::shared_ptr<const platform::ProcessTable>(std::shared_ptr<void>(), &platform::processTable());
    dependencies.serviceManager = platform::systemServiceManager();
    dependencies.jobControl = platform::systemServiceJobControl();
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
    flushLogQueue();
    return 0;
}

}  // namespace kavro
