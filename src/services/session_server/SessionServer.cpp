#include "services/session_server/SessionServer.h"

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdlib>

#include "base/Paths.h"
#include "base/RunLoop.h"
#include "base/Text.h"
#include "platform/ServiceChannel.h"
#include "platform/UserAccounts.h"
#include "runtime/Logger.h"
#include "services/RoleSupport.h"
#include "services/session_server/SessionServerEndpoint.h"
#include "services/session_server/SessionServerProtocol.h"
#include "startup/LoginWindowHandoff.h"
#include "startup/ServicePorts.h"
#include "startup/StartupJobTable.h"

namespace kavro {

int runSessionServer(RunLoop& mainLoop, const platform::PlatformServices& platform) {
    ::prctl(PR_SET_NAME, sessionServerProcessName, 0, 0, 0);
    configureStartupLogging();
    configureProcessLogging(kavroBuildVersion);
    configureFallbackLogging();

    const OptionalStartupConfiguration stored = readStartupConfiguration(Paths::homeDirectory());
    const bool persistent = stored && stored->enabled;

    SessionServerHostDependencies dependencies;
    dependencies.executor = mainExecutorPtr();
    dependencies.pipeline = makeHostedPipeline(AppEnvironmentMode::sessionServerUser, std::nullopt, platform);
    dependencies.storedConfiguration = [] { return readStartupConfiguration(Paths::homeDirectory()); };
    dependencies.currentConfiguration = currentUserStartupConfiguration;
    dependencies.loginWindowHelper = [platform](const StartupUserConfiguration& configuration) {
        return isLoginWindowHelperRunning(platform, configuration);
    };
    dependencies.occupiedPorts = occupiedServicePorts;
    dependencies.consoleUser = [platform] { return currentConsoleUser(platform); };
    dependencies.portOwnerDiagnostic = [](const std::string& reason) { portOwnerDiagnostic(reason); };
    dependencies.notifications = platform.systemNotifications;
    // Every line is written; the listener and the pipeline's threads end with the process.
    dependencies.exitProcess = flushLogAndExit;
    dependencies.pid = ::getpid();
    dependencies.uid = ::getuid();
    dependencies.euid = ::geteuid();
    auto host = KAVROSessionServerHost::create(persistent, std::move(dependencies));

    auto endpoint =
        std::make_shared<SessionServerEndpoint>(host, mainExecutorPtr(), sameUserClientPolicy(::getuid()));
    std::unique_ptr<platform::ServiceListener> listener;
    const auto socketPath = sessionServerSocketPath();
    std::string error = "XDG_RUNTIME_DIR is not set";
    if (socketPath) listener = platform.listenForServiceClients(*socketPath, endpoint->handlers(), error);
    if (!listener) {
        // The pipeline is still hosted; no client can reach it.
        logMessage("ERROR", "SERVER][SESSION",
                   "IPC listener failed socket=" + socketPath.value_or("-") + " error=" + error);
    }

    mainLoop.setSignalHandler([host](int signal) {
        if (signal != SIGTERM && signal != SIGINT) return true;
        host->shutdown("signal " + std::to_string(signal));
        return true;
    });
    host->start();
    logInfo("SERVER][SESSION", std::string("IPC service ready name=") + sessionServerJobLabel +
                                   " executable=" + sessionServerProcessName +
                                   " socket=" + socketPath.value_or("-"));
    mainLoop.run();
    if (listener) listener->stop();
    flushLogQueue();
    return 0;
}

}  // namespace kavro
