#include "base/RunLoop.h"
#include "base/Socket.h"
#include "session/DesktopApplication.h"
#include "startup/ProcessEntry.h"
#include "ui/DesktopDisplay.h"
#include "ui/KavroApp.h"

int main(int argc, char** argv) {
    kavro::RunLoop::blockTerminationSignals();
    kavro::ignoreBrokenPipeSignal();
    return kavro::runProcessEntry(
        argc, argv, kavro::makeDesktopApplication,
        {kavro::desktopWindowUnavailableReason, kavro::runDesktopWindowApplication});
}
