// A helper server for a test (an X server, a bus daemon): started with fork and
// exec so that it ends with the thread that started it (PR_SET_PDEATHSIG), even
// when the test crashes; its standard streams go to /dev/null and it reports
// readiness with one line on descriptor 3.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace kavro::test {

struct ReadyChild {
    pid_t pid = -1;    // -1 when it did not start or report
    std::string line;  // the report, without its line feed
    std::string failure;
};

// `arguments[0]` is looked up in PATH; `package` names what installs it.
ReadyChild startChildReportingReady(const std::vector<std::string>& arguments, const std::string& package,
                                    double timeoutSeconds);
// A child that reports nothing: `arguments[0]` is a path, the environment is exactly the one
// given, standard input is /dev/null and standard output and error go to outputFd (/dev/null when
// negative). It ends with the thread that started it. -1 when it could not be started.
pid_t startChild(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
                 int outputFd = -1);
// Started like startChildReportingReady, without the report: ready once `isReady` answers true
// (asked every 20 ms while the child runs). A child that is not ready in time is ended.
ReadyChild startChildUntil(const std::vector<std::string>& arguments, const std::string& package,
                           const std::function<bool()>& isReady, double timeoutSeconds);
// SIGTERM, then SIGKILL when it has not ended within 5 s.
void endChild(pid_t pid);
// A name with a "/" is a path already: itself when it can be run.
std::string executableInPath(const std::string& name);

}  // namespace kavro::test
