#include "usb_service/root/RootServer.h"

#include <sys/prctl.h>
#include <unistd.h>

#include <cstdlib>

#include "base/Clock.h"
#include "base/FileSystem.h"
#include "base/Paths.h"
#include "base/RunLoop.h"
#include "base/ThreadPoolExecutor.h"
#include "runtime/Logger.h"
#include "startup/ConsoleUser.h"
#include "startup/ServerKeepAliveMarker.h"
#include "startup/StartupJobTable.h"
#include "usb_service/USBServerProtocol.h"
#include "usb_service/root/KAVROUSBMonitor.h"
#include "usb_service/root/RootServerEndpoint.h"
#include "usb_service/root/RootServerLog.h"

namespace kavro {

int runRootServer(RunLoop& mainLoop, const platform::PlatformServices& platform) {
    ::prctl(PR_SET_NAME, rootServerProcessName, 0, 0, 0);

    // Lives until the process ends: the exit paths below never return here.
    static RootServerLog* log = new RootServerLog(consoleUserLookup(platform));
    const RootLogFunction logLine = log->function();
    log->logLaunch();
    logLine("INFO", "SERVER][DIAG",
            "stage=SERVICE:S01 root-server-process-start pid=" + std::to_string(::getpid()) +
                " uid=" + std::to_string(::getuid()) + " euid=" + std::to_string(::geteuid()));
    if (::geteuid() != 0) {
        logLine("ERROR", "SERVER", "fatal: root server must run as root");
        log->flushWithin(logFlushAtExitSeconds);
        return 1;
    }

    auto queue = std::make_shared<SerialQueue>(usbMonitorQueueLabel);
    const auto links = platform.linkRoutes;
    const auto refresher = platform.networkRefresher;
    auto routeRepair = std::make_shared<LinkRouteRepair>(
        links,
        [accounts = platform.userAccounts, console = platform.consoleSession] {
            return wantedLinkAddress(ConsoleUserLookup{accounts.get(), console.get()});
        },
        logLine);

    USBMonitorDependencies dependencies;
    dependencies.queue = queue;
    dependencies.listDevices = [devices = platform.usbDevices] {
        return devices->devicesMatching(KAVROUSBMonitor::vendorID, KAVROUSBMonitor::productID);
    };
    dependencies.reenumerate = [devices = platform.usbDevices](uint32_t location, const std::string& serial) {
        return devices->reenumerate(KAVROUSBMonitor::vendorID, KAVROUSBMonitor::productID, location, serial);
    };
    dependencies.repairRoute = [routeRepair](const std::vector<std::string>& names,
                                             const std::string& reason) {
        return routeRepair->repair(names, reason);
    };
    dependencies.networkRefresh = [refresher](const std::vector<std::string>& interfaces) {
        return refresher->refresh(interfaces);
    };
    dependencies.keepAliveMarkerExists = serverKeepAliveMarkerExists;
    dependencies.setKeepAliveMarker = setServerKeepAliveMarker;
    dependencies.exitProcess = [](int status) {
        // The lines queued so far are written unless the log is stuck; the threads end with the process.
        log->flushWithin(logFlushAtExitSeconds);
        ::_exit(status);
    };
    dependencies.log = logLine;
    dependencies.prepareLogFiles = [] { log->prepareLogFiles(); };
    dependencies.identity = RootProcessIdentity{::getpid(), ::getuid(), ::geteuid()};
    auto monitor = KAVROUSBMonitor::create(std::move(dependencies));
    monitor->start();
    logLine("INFO", "SERVER][DIAG", "stage=SERVICE:S02 usb-monitor-started");

    const std::string socketPath = usbServerSocketPath();
    auto endpoint = std::make_shared<RootServerEndpoint>(
        monitor, queue, defaultTrustedClientPolicy(platform.consoleSession, systemClock()), logLine);
    std::string error;
    auto listener = platform.listenForServiceClients(socketPath, endpoint->handlers(), error);
    if (!listener) {
        // The monitor still repairs the link; clients cannot reach it.
        logLine("ERROR", "SERVER][DIAG",
                "stage=SERVICE:E03 ipc-listener-failed socket=" + socketPath + " error=" + error);
    } else {
        logLine("INFO", "SERVER][DIAG",
                std::string("stage=SERVICE:S03 ipc-listener-ready service=") + usbServerJobLabel +
                    " socket=" + socketPath);
    }
    logLine("INFO", "SERVER",
            std::string("unified root service ready version=") + kavroBuildVersion +
                " service=" + usbServerJobLabel + " responsibilities=usb-rndis-refresh");

    const int signal = mainLoop.run();
    logLine("INFO", "SERVER", "termination signal=" + std::to_string(signal) + " action=exit");
    if (listener) listener->stop();
    queue->stop();
    log->flushWithin(logFlushAtExitSeconds);
    return 0;
}

}  // namespace kavro
