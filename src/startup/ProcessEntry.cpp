#include "startup/ProcessEntry.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/Paths.h"
#include "base/RunLoop.h"
#include "platform/ServiceManager.h"
#include "runtime/Logger.h"
#include "startup/ConsoleUser.h"
#include "startup/PrimaryUILock.h"
#include "startup/ProcessRole.h"
#include "startup/StartupConfiguration.h"
#include "startup/StartupDebugGuard.h"
#include "startup/StartupMarkers.h"

namespace kavro {

namespace {

// The user-interface framework whose initialisation a suppressed launch never reaches.
constexpr const char* uiFrameworkName = "Qt";
// Every X connection that notices XWayland's going reports it: one line says so.
constexpr double xwaylandLossLogIntervalSeconds = 10.0;

void setUpRoleLogging(const platform::PlatformServices& platform, ProcessRole role) {
    switch (role) {
        case ProcessRole::bootService:
        case ProcessRole::loginWindowHelper:
        case ProcessRole::loginWindowGraphicsOwner:
        case ProcessRole::rootServer:
            configureSharedLog(loadStartupUserConfigurations(consoleUserLookup(platform)),
                               consoleUserLookup(platform));
            configureProcessLogging(kavroBuildVersion);
            break;
        case ProcessRole::sessionServer:
            configureStartupLogging();
            configureProcessLogging(kavroBuildVersion);
            configureFallbackLogging();
            break;
        case ProcessRole::uiSupervisor:
        case ProcessRole::desktopApplication:
            configureStartupLogging();
            configureProcessLogging(kavroBuildVersion);
            break;
    }
}

int runUnavailableRole(const platform::PlatformServices& platform, ProcessRole role) {
    setUpRoleLogging(platform, role);
    logMessage(
        "WARN", "STARTUP",
        "role=" + std::string(processRoleName(role)) + " is not available in this build yet action=exit");
    flushLogQueue();
    return 0;
}

// Stands in for the application's window until the interface exists: its
// first scene's instance check and markers, the application itself, then the
// main run loop until a termination signal.
int runDesktopApplication(const platform::PlatformServices& platform, RunLoop& runLoop,
                          const DesktopApplicationFactory& makeApplication) {
    std::unique_ptr<DesktopApplication> application;
    runLoop.post([&platform, &runLoop, &application, &makeApplication] {
        if (auto reason = checkSingleInstanceAtLaunch(*platform.processes)) {
            logMessage("WARN", "STARTUP][UI", "launch suppressed reason=" + *reason);
            flushLogQueue();
            runLoop.quit();
            return;
        }
        writeGUIInstanceMarker(::getpid(), isSupervisedUILaunch());
        if (makeApplication) application = makeApplication(platform);
    });
    runLoop.setSignalHandler([&application](int signal) {
        if (signal != SIGUSR1) return false;
        if (application) application->handleUserSignal();
        return true;
    });
    // Without its session's X server nothing of the application works: it ends
    // here, in order, whichever thread noticed (the display library would end
    // the process on that thread, with the others still running). XWayland
    // under a Wayland session ends nothing: what used it opens again when the
    // desktop starts it again.
    auto displayLost = std::make_shared<std::atomic<bool>>(false);
    if (platform.displayLoss) {
        std::weak_ptr<Executor> executor = mainExecutorPtr();
        platform.displayLoss->setLossHandler([executor, displayLost,
                                              &runLoop](const platform::DisplayLoss& loss) {
            if (!loss.sessionServer) {
                logRateLimited("WARN", "STARTUP][UI",
                               "X display lost reason=" + loss.reason + " server=xwayland action=continue",
                               xwaylandLossLogIntervalSeconds, "xwayland-lost");
                return;
            }
            if (displayLost->exchange(true)) return;
            if (auto loop = executor.lock()) {
                loop->post([&runLoop, reason = loss.reason] {
                    logMessage("ERROR", "STARTUP][UI", "X display lost reason=" + reason + " action=exit");
                    runLoop.quit();
                });
            }
        });
    }
    int signal = runLoop.run();
    if (signal != 0) {
        logMessage("INFO", "STARTUP][UI", "termination signal=" + std::to_string(signal) + " action=exit");
    }
    if (application) application->stop();
    application.reset();
    if (platform.displayLoss) platform.displayLoss->setLossHandler(nullptr);
    flushLogQueue();
    // Threads that met the loss may still be inside the display libraries (Qt's GUI
    // thread stays there for good): exit() would destroy what they use under them.
    if (displayLost->load()) ::_exit(1);
    return 0;
}

}  // namespace

bool prepareDesktopApplicationLaunch(const platform::PlatformServices& platform) {
    configureStartupLogging();
    configureProcessLogging(kavroBuildVersion);
    configureFallbackLogging();
    const bool development = StartupDebugGuard::isDevelopmentBundle();
    if (!development) refreshStartupConfigurationVersion();
    bool locked;
    if (isSupervisedUILaunch()) {
        locked = acquirePrimaryUILock(*platform.processes);
    } else {
        if (development) StartupDebugGuard::handleManualUILaunch(*platform.processes);
        locked = acquirePrimaryUILock(*platform.processes);
        if (locked) {
            if (!development) StartupDebugGuard::handleManualUILaunch(*platform.processes);
            clearUserQuitMarker(std::nullopt, "manual UI launch");
        }
    }
    if (!locked) {
        logMessage("WARN", "STARTUP][UI",
                   std::string("launch suppressed before ") + uiFrameworkName +
                       " initialization reason=primary UI lock busy");
        flushLogQueue();
        return false;
    }
    StartupDebugGuard::logRoleState(ProcessRole::desktopApplication, std::nullopt);
    return true;
}

void useSystemRootOfBackgroundRole(int argc, char** argv) {
    if (processRoleForArguments(std::vector<std::string>(argv, argv + argc)) ==
        ProcessRole::desktopApplication)
        return;
    if (const char* root = std::getenv(systemRootVariable); root && root[0] == '/')
        Paths::setSystemRoot(root);
}

bool isHeadlessDesktopLaunch() {
    const char* value = std::getenv("KAVRO_HEADLESS");
    return value && std::string(value) == "1";
}

int runProcessEntry(int argc, char** argv, const platform::PlatformServices& platform, RoleEntries entries) {
    const std::vector<std::string> arguments(argv, argv + argc);
    if (arguments.size() >= 2 && arguments[1] == platform::privilegedServiceJobOption &&
        entries.serviceJobCommand) {
        return entries.serviceJobCommand(std::vector<std::string>(arguments.begin() + 2, arguments.end()));
    }
    setProcessArguments(arguments);
    auto runLoop = std::make_shared<RunLoop>();
    setMainExecutor(runLoop);
    const ProcessRole role = currentProcessRole();
    const RoleEntry* entry = nullptr;
    switch (role) {
        case ProcessRole::desktopApplication:
            break;
        case ProcessRole::bootService:
            entry = &entries.bootService;
            break;
        case ProcessRole::loginWindowHelper:
            entry = &entries.loginWindowHelper;
            break;
        case ProcessRole::loginWindowGraphicsOwner:
            entry = &entries.loginWindowGraphicsOwner;
            break;
        case ProcessRole::uiSupervisor:
            entry = &entries.uiSupervisor;
            break;
        case ProcessRole::rootServer:
            // The root service writes its own log, not the program-wide one.
            entry = &entries.rootServer;
            break;
        case ProcessRole::sessionServer:
            entry = &entries.sessionServer;
            break;
    }
    if (entry) return *entry ? (*entry)(*runLoop, platform) : runUnavailableRole(platform, role);
    const DesktopWindowApplication& window = entries.windowedDesktopApplication;
    const bool windowed = window.run && !isHeadlessDesktopLaunch();
    if (windowed && window.unavailableReason) {
        if (auto reason = window.unavailableReason()) {
            std::fprintf(stderr, "%s\n", reason->c_str());
            return 1;
        }
    }
    if (!prepareDesktopApplicationLaunch(platform)) return 0;
    if (windowed) return window.run(argc, argv, platform);
    return runDesktopApplication(platform, *runLoop, entries.desktopApplication);
}

}  // namespace kavro
