// xclip on the CLIPBOARD selection of the X display DISPLAY names: the
// arguments after "-selection clipboard", what goes to its standard input,
// and how long it may take. Its output is kept up to 64 MB.
#pragma once

#include <string>
#include <vector>

#include "base/ProcessRunner.h"

namespace kavro::test {

inline ProcessResult xclip(std::vector<std::string> arguments, const std::string& input = {},
                           double timeoutSeconds = 20) {
    arguments.insert(arguments.begin(), {"xclip", "-selection", "clipboard"});
    ProcessOptions options;
    options.standardInput = input;
    options.timeoutSeconds = timeoutSeconds;
    options.maxOutputBytes = 64u << 20;
    return runProcess(arguments, options);
}

}  // namespace kavro::test
