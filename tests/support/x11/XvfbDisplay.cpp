#include "support/x11/XvfbDisplay.h"

#include <cstdlib>
#include <vector>

#include "support/TestChildProcess.h"

namespace kavro::test {

XvfbDisplay::XvfbDisplay(Options options) {
    const std::string screen = std::to_string(options.width) + "x" + std::to_string(options.height) + "x24";
    // Xvfb writes the display number and a line feed once it accepts connections.
    std::vector<std::string> arguments = options.prefix;
    arguments.insert(arguments.end(),
                     {"Xvfb", "-displayfd", "3", "-noreset", "-nolisten", "tcp", "-screen", "0", screen});
    if (options.displayNumber) arguments.push_back(":" + std::to_string(*options.displayNumber));
    if (options.pathSocketOnly) arguments.insert(arguments.end(), {"-nolisten", "local"});
    if (!options.authorityFile.empty()) {
        arguments.push_back("-auth");
        arguments.push_back(options.authorityFile);
    }
    if (!options.frameBufferDirectory.empty()) {
        arguments.insert(arguments.end(), {"-fbdir", options.frameBufferDirectory});
    }
    const ReadyChild child = startChildReportingReady(arguments, "xvfb", options.startTimeoutSeconds);
    if (child.pid <= 0) {
        failure_ = child.failure;
        return;
    }
    pid_ = child.pid;
    display_ = ":" + child.line;
    if (const char* previous = std::getenv("DISPLAY")) previousDisplay_ = previous;
    setenv("DISPLAY", display_.c_str(), 1);
}

XvfbDisplay::~XvfbDisplay() {
    if (pid_ <= 0) return;
    endChild(pid_);
    if (previousDisplay_) {
        setenv("DISPLAY", previousDisplay_->c_str(), 1);
    } else {
        unsetenv("DISPLAY");
    }
}

}  // namespace kavro::test
