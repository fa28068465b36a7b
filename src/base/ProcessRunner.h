// Runs a child program with an argument vector (never through a shell), reads
// its output while it runs, and ends it after a time limit: SIGTERM first,
// SIGKILL after a grace period. Blocking; call it from a service queue.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kavro {

struct ProcessOptions {
    double timeoutSeconds = 10.0;
    double terminateGraceSeconds = 1.0;
    // Full environment ("KEY=value"); none inherits the caller's.
    std::optional<std::vector<std::string>> environment;
    std::string standardInput;
    size_t maxOutputBytes = 1u << 20;  // per stream; the rest is read and dropped
    // Standard error goes into the standard output pipe, interleaved as the child wrote it.
    bool mergeStandardError = false;
};

struct ProcessResult {
    bool launched = false;
    int spawnError = 0;         // errno when it could not be started
    int exitStatus = -1;        // when it exited
    int terminationSignal = 0;  // when a signal ended it
    bool timedOut = false;
    std::string standardOutput;
    std::string standardError;

    bool succeeded() const { return launched && exitStatus == 0; }
};

// argv[0] is a path or a name looked up in PATH.
ProcessResult runProcess(const std::vector<std::string>& arguments, const ProcessOptions& options = {});

// The first candidate that is a regular file the caller may execute; none when none is.
std::optional<std::string> firstExecutable(const std::vector<std::string>& candidates);

// Where lsof lives on the distributions we run on.
inline const std::vector<std::string> lsofLocations = {"/usr/sbin/lsof", "/usr/bin/lsof"};

}  // namespace kavro
