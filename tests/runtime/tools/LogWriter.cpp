// Test helper: appends `count` numbered lines through the logger from its own
// process, so tests can run several writers against one log folder.
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "runtime/Logger.h"

int main(int argc, char** argv) {
    if (argc < 5) return 2;
    std::string primary = argv[1];
    std::string fallback = argv[2];
    int count = std::atoi(argv[3]);
    std::string padding(static_cast<size_t>(std::atoi(argv[4])), 'p');
    kavro::logging::setStandardOutputEnabled(false);
    kavro::configureLogDestinations(primary, fallback);
    std::string writer = std::to_string(getpid());
    for (int i = 0; i < count; ++i) {
        kavro::logMessage("INFO", "TEST][WRITER",
                          "writer=" + writer + " seq=" + std::to_string(i) + " pad=" + padding + " end");
    }
    kavro::flushLogQueue();
    return 0;
}
