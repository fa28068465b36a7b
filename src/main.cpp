#include "base/RunLoop.h"
#include "base/Socket.h"
#include "session/DesktopApplication.h"
#include "startup/ProcessEntry.h"

int main(int argc, char** argv) {
    kavro::RunLoop::blockTerminationSignals();
    kavro::ignoreBrokenPipeSignal();
    return kavro::runProcessEntry(argc, argv, kavro::makeDesktopApplication);
}
