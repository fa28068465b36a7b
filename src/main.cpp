#include <unistd.h>

#include <memory>

#include "base/RunLoop.h"
#include "base/Socket.h"
#include "runtime/Logger.h"

int main() {
    using namespace kavro;
    RunLoop::blockTerminationSignals();
    ignoreBrokenPipeSignal();
    auto runLoop = std::make_shared<RunLoop>();
    setMainExecutor(runLoop);

    configureProcessLogging(kavroBuildVersion);
    logMessage("INFO", "STARTUP", "run loop start pid=" + std::to_string(getpid()));
    int signal = runLoop->run();
    logMessage("INFO", "STARTUP", "run loop end signal=" + std::to_string(signal));
    flushLogQueue();
    return 0;
}
