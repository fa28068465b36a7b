#include "services/supervisor/UISupervisor.h"

#include <signal.h>
#include <unistd.h>

#include "base/Paths.h"
#include "base/RunLoop.h"
#include "platform/ProcessTable.h"
#include "platform/linux/DBusDistributedNotificationCenter.h"
#include "runtime/Logger.h"
#include "services/RoleSupport.h"
#include "services/supervisor/UISupervisorController.h"
#include "startup/PrimaryUILock.h"
#include "startup/ProcessRole.h"
#include "startup/StartupDebugGuard.h"
#include "startup/StartupMarkers.h"

namespace kavro {

int runUISupervisor(RunLoop& mainLoop) {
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
    dependencies.existingGUIInstance = existingGUIInstance;
    dependencies.removeStaleGUIInstanceMarker = removeStaleGUIInstanceMarker;
    dependencies.ownBundlePath = ownAppBundlePath;
    dependencies.launcher = platform::graphicalSessionApplicationLauncher();
    dependencies.terminateApplication = [](int32_t pid) {
        platform::processTable().signal(pid, SIGTERM, kavroExecutableName);
    };
    dependencies.notifications = std::make_shared<platform::DBusDistributedNotificationCenter>();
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
