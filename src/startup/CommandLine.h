// What kavro answers on its own command line before any role runs: --help
// (the roles, options and environment switches), --version, and a one-line
// error with exit status 2 for an option it does not know. Arguments that do
// not begin with "-" are left to the roles, which ignore them.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kavro {

struct CommandLineAnswer {
    int exitStatus = 0;
    // Written to standard output (help, version) or standard error (an error).
    std::string standardOutput;
    std::string standardError;
};

// None: the command line selects a role (or the desktop application) to run.
// `arguments` starts with the program path.
std::optional<CommandLineAnswer> answerCommandLine(const std::vector<std::string>& arguments);

std::string commandLineHelp();
// "kavro <build version>".
std::string commandLineVersion();

inline constexpr int unknownOptionExitStatus = 2;

}  // namespace kavro
