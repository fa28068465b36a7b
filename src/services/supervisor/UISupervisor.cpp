#include "services/supervisor/UISupervisor.h"

#include <signal.h>
#include <unistd.h>

#include "base/Paths.h"
#include "base/RunLoop.h"
#include "platform/ProcessTable.h"
#include "runtime/Logger.h"
#include "services/RoleSupport.h"
#include "services/supervisor/UISupervisorController.h"
#include "startup/PrimaryUILock.h"
#include "startup/ProcessRole.h"
#include "startup/StartupDebugGuard.h"
#include "startup/StartupMarkers.h"

namespace kavro {

int runUISupervisor(RunLoop& mainLoop, const platform::PlatformServices& platform) {
    configureStartupLogging();
    configureProcessLogging(kavroBuildVersion);
    StartupDebugGuard::logRoleState(ProcessRole::uiSupervisor, std::nullopt);
    const StartupUserConfiguration configuration =
        readStartupConfiguration(Paths::homeDirectory()).value_or(currentUserStartupConfiguration(true));

    UISupervisorDependencies dependencies;
    dependencies.executor = mainExecutorPtr();
    dependencies.isPauseActive = StartupDebugGuard::isPauseActive;
    dependencies.hasSystemTerminationMarker = hasSystemTerminationMarkerForCurrentBoot;
    dependencies.hasUserQuitMarker = hasUserQuitMarkerForCurrentBoot;
    dependencies.existingGUIInstance =
        [processes = platform.processes](const OptionalStartupConfiguration& configuration) {
            return existingGUIInstance(*processes, configuration);
        };
    dependencies.removeStaleGUIInstanceMarker =
        [processes = platform.processes](const OptionalStartupConfiguration& configuration) {
            removeStaleGUIInstanceMarker(*processes, configuration);
        };
    dependencies.ownBundlePath = ownAppBundlePath;
    dependencies.launcher = platform.applicationLauncher;
    dependencies.terminateApplication = [processes = platform.processes](int32_t pid) {
        processes->signal(pid, SIGTERM, kavroExecutableName);
    };
    dependencies.notifications = platform.distributedNotifications;
    dependencies.currentLogFilePath = currentLogFilePath;
    dependencies.exitProcess = flushLogAndExit;
    dependencies.pid = ::getpid();

    std::shared_ptr<UISupervisorController> controller;
    mainLoop.post([&controller, &configuration, &dependencies] {
        controller = UISupervisorController::create(configuration, std::move(dependencies));
        controller->start();
    });
    routeTerminationSignals(mainLoop, controller);
    mainLoop.run();
    flushLogQueue();
    return 0;
}

}  // namespace kavro
