#include "services/loginwindow/LoginWindowHelper.h"

#include <signal.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "base/RunLoop.h"
#include "discovery/LinkInterfaceChoice.h"
#include "platform/Displays.h"
#include "platform/LoginWindowImages.h"
#include "platform/NetworkInterfaceProvider.h"
#include "platform/ScreenCapture.h"
#include "runtime/Logger.h"
#include "services/RoleSupport.h"
#include "services/loginwindow/GraphicsOwnerElection.h"
#include "services/loginwindow/LoginWindowGraphicsOwner.h"
#include "session/PermissionReport.h"
#include "startup/ConsoleUser.h"
#include "startup/LoginWindowHandoff.h"
#include "startup/ProcessRole.h"
#include "startup/ServerKeepAliveMarker.h"
#include "startup/ServicePorts.h"
#include "startup/StartupDebugGuard.h"
#include "startup/StartupMarkers.h"
#include "usb_service/device/LoginWindowRNDISUSBRefresh.h"
#include "video_send/LoginWindowSnapshotCaptureService.h"

namespace kavro {

namespace {

constexpr const char* sessionTag = "STARTUP][LOGINWINDOW][GRAPHICS_SESSION";
constexpr double loginScreenPollSeconds = 1.0;

std::string architecture() {
    utsname name{};
    return ::uname(&name) == 0 ? name.machine : "-";
}

LoginWindowDisplayEnvironment displayEnvironment(const platform::DisplayServices& displays) {
    LoginWindowDisplayEnvironment environment;
    const auto list = displays.onlineDisplayList();
    environment.status = list ? 0 : 1;
    environment.count = list ? list->size() : 0;
    environment.screenCount = environment.count;
    environment.mainID = displays.mainDisplayID();
    if (list) {
        for (size_t i = 0; i < list->size() && i < 16; ++i) {
            const uint32_t id = (*list)[i];
            environment.displays.push_back("id=" + std::to_string(id) + ",online=1,active=1,main=" +
                                           (id == environment.mainID ? "1" : "0") +
                                           ",size=" + std::to_string(displays.pixelsWide(id)) + "x" +
                                           std::to_string(displays.pixelsHigh(id)));
        }
    }
    environment.fingerprint = platform::currentDisplayFingerprint(displays).description();
    return environment;
}

CaptureContentProbe captureContent(platform::ScreenCaptureBackend& capture) {
    CaptureContentProbe probe;
    std::string error;
    if (auto content = capture.shareableContent(error)) {
        probe.ok = true;
        probe.displays = content->displays.size();
    } else {
        probe.error = error;
    }
    return probe;
}

// The login screen's session supplies the display the roles capture and drive.
void useSessionDisplay(const platform::ConsoleSession& session) {
    if (!session.display.empty()) ::setenv("DISPLAY", session.display.c_str(), 1);
    if (!session.xauthority.empty()) ::setenv("XAUTHORITY", session.xauthority.c_str(), 1);
}

// Runs `then` on the loop once a greeter session holds the console; the roles
// of the login screen have nothing to do before.
void whenLoginScreenShows(RunLoop& mainLoop, const platform::PlatformServices& platform,
                          std::function<void()> then) {
    struct Wait {
        TimerHandle timer;
        bool waited = false;
        bool shown = false;
    };
    auto wait = std::make_shared<Wait>();
    auto check = [platform, then = std::move(then), wait] {
        if (wait->shown) return;
        const auto session = currentConsoleSession(platform);
        if (session && session->sessionClass == "greeter") {
            wait->shown = true;
            wait->timer.cancel();
            useSessionDisplay(*session);
            if (wait->waited) logInfo(sessionTag, "phase=login-screen-shown display=" + session->display);
            then();
            return;
        }
        if (wait->waited) return;
        wait->waited = true;
        logInfo(sessionTag, "phase=wait-for-login-screen console_class=" +
                                (session && !session->sessionClass.empty() ? session->sessionClass : "-") +
                                " action=wait");
    };
    mainLoop.post(check);
    wait->timer = mainLoop.postRepeating(loginScreenPollSeconds, check);
}

std::string graphicsSessionLine(const std::string& phase, const GraphicsEnvironment& environment) {
    return "phase=" + phase + " arch=" + architecture() +
           " activation=prohibited cg_main=" + std::to_string(environment.mainID) +
           " ns_count=" + std::to_string(environment.screenCount);
}

}  // namespace

std::shared_ptr<LoginWindowHelperController> makeLoginWindowHelperController(
    const OptionalStartupConfiguration& configuration, const platform::PlatformServices& platform) {
    LoginWindowHelperDependencies dependencies;
    dependencies.executor = mainExecutorPtr();
    dependencies.pipeline =
        makeHostedPipeline(AppEnvironmentMode::loginWindowHelper,
                           configuration ? configuration->peerIDSuffix : std::nullopt, platform);
    dependencies.consoleUser = [platform] { return currentConsoleUser(platform); };
    dependencies.isPauseActive = StartupDebugGuard::isPauseActive;
    dependencies.keepAliveMarkerExists = serverKeepAliveMarkerExists;
    dependencies.uiHandoffRequest = [platform](const OptionalStartupConfiguration& configuration) {
        return readUIHandoffRequest(platform, configuration);
    };
    auto interfaces = platform.networkInterfaces;
    dependencies.interfaceCandidates = [interfaces] { return interfaceCandidates(*interfaces); };
    dependencies.occupiedPorts = [] { return occupiedServicePorts(); };
    dependencies.waitForPortRelease = [](std::function<void(const ServicePortReleaseResult&)> completion) {
        waitForServicePortRelease(3, 1.5, 0.1, std::move(completion), mainExecutorPtr());
    };
    dependencies.portOwnerDiagnostic = [](const std::string& reason) { portOwnerDiagnostic(reason); };
    dependencies.writeStatus = [platform](const OptionalStartupConfiguration& configuration,
                                          const std::string& state, const std::string& detail) {
        writeLoginWindowServerStatus(consoleUserLookup(platform), configuration, state, detail);
    };
    dependencies.removePIDMarker = [platform](int32_t pid,
                                              const OptionalStartupConfiguration& configuration) {
        removeLoginWindowHelperPIDMarker(platform, pid, configuration);
    };
    auto refresh =
        std::make_shared<LoginWindowRNDISUSBRefresh>(systemLoginWindowUSBRefreshDependencies(platform));
    dependencies.usbRefresh = [refresh](bool force) { refresh->evaluate(force); };
    dependencies.ownBundlePath = ownAppBundlePath;
    auto probes = platform.permissionProbes;
    dependencies.permissionSummary = [probes, manager = platform.serviceManager] {
        return PermissionReport::current(*probes, *manager).summary();
    };
    dependencies.screenCapturePreflight = [probes] { return probes->canCaptureScreen(); };
    dependencies.displayEnvironment = [displays = platform.displays] {
        return displayEnvironment(*displays);
    };
    dependencies.captureContent = [capture = platform.screenCapture] { return captureContent(*capture); };
    dependencies.currentLogFilePath = currentLogFilePath;
    dependencies.exitProcess = flushLogAndExit;
    dependencies.pid = ::getpid();
    dependencies.uid = ::getuid();
    dependencies.euid = ::geteuid();
    dependencies.gid = ::getgid();
    return LoginWindowHelperController::create(configuration, std::move(dependencies));
}

int runLoginWindowHelper(RunLoop& mainLoop, const platform::PlatformServices& platform) {
    const OptionalStartupConfiguration configuration =
        loadStartupUserConfigurations(consoleUserLookup(platform));
    configureSharedLog(configuration, consoleUserLookup(platform));
    configureProcessLogging(kavroBuildVersion);
    StartupDebugGuard::logRoleState(ProcessRole::loginWindowHelper, configuration);

    std::shared_ptr<LoginWindowHelperController> controller;
    whenLoginScreenShows(mainLoop, platform, [&controller, configuration, platform] {
        // Nothing here changes the displays between the two phases: one reading serves both lines.
        const GraphicsEnvironment environment = readGraphicsEnvironment(*platform.displays);
        logInfo(sessionTag, graphicsSessionLine("before-finish-launching", environment));
        logInfo(sessionTag, graphicsSessionLine("after-finish-launching", environment) + " action=start-kvm");
        const bool capable = isGraphicsCapable(environment);
        logInfo("STARTUP][LOGINWINDOW][OWNER_ELECTION",
                "role=legacy-helper capable=" + std::string(capable ? "1" : "0") +
                    " cg_main=" + std::to_string(environment.mainID) +
                    " ns_count=" + std::to_string(environment.screenCount) + " action=elect");
        if (!capable || !processGraphicsOwnerLock().elect(legacyHelperElectionRole, environment, ::getpid(),
                                                          systemClock().now())) {
            logInfo("STARTUP][LOGINWINDOW][OWNER", "role=legacy-helper action=exit-non-owner");
            flushLogAndExit(0);
        }
        logMessage("WARN", "STARTUP][LOGINWINDOW][OWNER",
                   "role=legacy-helper action=start-kvm-owner reason=graphics-capable-election");
        controller = makeLoginWindowHelperController(configuration, platform);
        controller->start();
    });
    // Before the login screen showed there is nothing to hand over: a signal ends the process.
    routeTerminationSignals(mainLoop, controller);
    mainLoop.run();
    flushLogQueueWithin(logFlushAtExitSeconds);
    return 0;
}

int runLoginWindowGraphicsOwner(RunLoop& mainLoop, const platform::PlatformServices& platform) {
    const OptionalStartupConfiguration configuration =
        loadStartupUserConfigurations(consoleUserLookup(platform));
    configureSharedLog(configuration, consoleUserLookup(platform));
    configureProcessLogging(kavroBuildVersion);
    logInfo("STARTUP][LOGIN_GRAPHICS",
            "agent-start pid=" + std::to_string(::getpid()) + " uid=" + std::to_string(::getuid()) +
                " euid=" + std::to_string(::geteuid()) + " arch=" + architecture());

    std::shared_ptr<LoginWindowGraphicsOwner> owner;
    whenLoginScreenShows(mainLoop, platform, [&owner, configuration, platform] {
        const std::string summary = displaySummary(readGraphicsEnvironment(*platform.displays));
        logInfo("STARTUP][LOGIN_GRAPHICS", "phase=before-finish-launching " + summary);
        logInfo("STARTUP][LOGIN_GRAPHICS", "phase=after-finish-launching " + summary);

        LoginWindowGraphicsOwnerDependencies dependencies;
        dependencies.executor = mainExecutorPtr();
        dependencies.graphicsEnvironment = [displays = platform.displays] {
            return readGraphicsEnvironment(*displays);
        };
        dependencies.consoleSessionText = [platform] {
            const auto session = currentConsoleSession(platform);
            const ConsoleUserSnapshot user = currentConsoleUser(platform);
            return "console_user=" + user.username + " console_uid=" + std::to_string(user.uid) +
                   " on_console=" + (session ? "1" : "-") +
                   " login_done=" + (session ? (session->sessionClass == "user" ? "1" : "0") : "-");
        };
        dependencies.screenCapturePreflight = [probes = platform.permissionProbes] {
            return probes->canCaptureScreen();
        };
        dependencies.windowImage = [images = platform.loginWindowImages] {
            return images->windowListImage();
        };
        dependencies.windowCount = [images = platform.loginWindowImages] {
            return images->onScreenWindowCount();
        };
        dependencies.cacheImage = [](PixelBufferRef image, const std::string& backend) {
            LoginWindowGraphicsFrameCache::shared().store(std::move(image), backend);
        };
        dependencies.queryCaptureContent = [capture = platform.screenCapture](
                                               std::function<void(const CaptureContentProbe&)> answer) {
            std::thread([capture, answer = std::move(answer)] { answer(captureContent(*capture)); }).detach();
        };
        dependencies.uiHandoffRequest = [platform](const OptionalStartupConfiguration& configuration) {
            return readUIHandoffRequest(platform, configuration);
        };
        dependencies.keepAliveMarkerExists = serverKeepAliveMarkerExists;
        dependencies.elect = [](const std::string& role, const GraphicsEnvironment& environment) {
            return processGraphicsOwnerLock().elect(role, environment, ::getpid(), systemClock().now());
        };
        dependencies.startController = [platform](const OptionalStartupConfiguration& configuration) {
            auto controller = makeLoginWindowHelperController(configuration, platform);
            controller->start();
            return controller;
        };
        dependencies.exitProcess = flushLogAndExit;
        owner = LoginWindowGraphicsOwner::create(configuration, std::move(dependencies));
        logInfo("STARTUP][LOGIN_GRAPHICS", "phase=application-run action=enter-event-loop");
        owner->start();
    });
    routeTerminationSignals(mainLoop, owner);
    mainLoop.run();
    flushLogQueueWithin(logFlushAtExitSeconds);
    return 0;
}

}  // namespace kavro
