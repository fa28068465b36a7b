#include "base/RunLoop.h"
#include "base/Socket.h"
#include "startup/ProcessEntry.h"

int main(int argc, char** argv) {
    kavro::RunLoop::blockTerminationSignals();
    kavro::ignoreBrokenPipeSignal();
    return kavro::runProcessEntry(argc, argv);
}
