#include "support/TestChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace kavro::test {

namespace {

// Waits for the child to end for up to `seconds`; true when it did.
bool waitForExit(pid_t pid, double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (true) {
        int status = 0;
        pid_t result = waitpid(pid, &status, WNOHANG);
        if (result == pid || (result < 0 && errno == ECHILD)) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace

std::string executableInPath(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string paths = path ? path : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= paths.size()) {
        size_t end = paths.find(':', start);
        if (end == std::string::npos) end = paths.size();
        std::string candidate = paths.substr(start, end - start) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return {};
}

namespace {

// Forks and runs the program with its standard streams on /dev/null and, when
// `reportFd` is given, the write end of that pipe as descriptor 3.
ReadyChild spawnChild(const std::vector<std::string>& arguments, const std::string& package, int reportFd) {
    ReadyChild child;
    const std::string& name = arguments.at(0);
    const std::string executable = executableInPath(name);
    if (executable.empty()) {
        child.failure = name + " is not installed (package " + package + ")";
        return child;
    }
    std::vector<std::string> copies = arguments;
    std::vector<char*> argv;
    for (auto& argument : copies) argv.push_back(argument.data());
    argv.push_back(nullptr);
    const int devNull = open("/dev/null", O_RDWR | O_CLOEXEC);
    const pid_t parent = getpid();
    // fork rather than posix_spawn: the server must end with this process even when a test crashes.
    const pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent) _exit(127);
        if (reportFd == 3) {
            fcntl(3, F_SETFD, 0);
        } else if (reportFd >= 0) {
            dup2(reportFd, 3);  // the duplicate has no close-on-exec flag
        }
        if (devNull >= 0) {
            dup2(devNull, 0);
            dup2(devNull, 1);
            dup2(devNull, 2);
        }
        execv(executable.c_str(), argv.data());
        _exit(127);
    }
    const int spawnError = pid < 0 ? errno : 0;
    if (devNull >= 0) close(devNull);
    if (spawnError != 0) {
        child.failure = "cannot start " + name + ": " + std::strerror(spawnError);
        return child;
    }
    child.pid = pid;
    return child;
}

}  // namespace

ReadyChild startChildReportingReady(const std::vector<std::string>& arguments, const std::string& package,
                                    double timeoutSeconds) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        ReadyChild child;
        child.failure = std::string("pipe: ") + std::strerror(errno);
        return child;
    }
    ReadyChild child = spawnChild(arguments, package, fds[1]);
    close(fds[1]);
    if (child.pid < 0) {
        close(fds[0]);
        return child;
    }
    const pid_t pid = child.pid;
    const std::string& name = arguments.at(0);

    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
    while (line.empty() || line.back() != '\n') {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd pfd{fds[0], POLLIN, 0};
        if (poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
        char buffer[256];
        ssize_t n = read(fds[0], buffer, sizeof buffer);
        if (n <= 0) break;  // it ended without reporting
        line.append(buffer, static_cast<size_t>(n));
    }
    close(fds[0]);
    if (line.empty() || line.back() != '\n') {
        kill(pid, SIGKILL);
        waitForExit(pid, 5);
        child.pid = -1;
        child.failure = name + " did not report readiness within " + std::to_string(timeoutSeconds) + " s";
        return child;
    }
    line.pop_back();
    child.line = line;
    return child;
}

ReadyChild startChildUntil(const std::vector<std::string>& arguments, const std::string& package,
                           const std::function<bool()>& isReady, double timeoutSeconds) {
    ReadyChild child = spawnChild(arguments, package, -1);
    if (child.pid < 0) return child;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
    while (!isReady()) {
        int status = 0;
        if (waitpid(child.pid, &status, WNOHANG) == child.pid) {
            child.pid = -1;
            child.failure = arguments.at(0) + " ended before it was ready";
            return child;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            endChild(child.pid);
            child.pid = -1;
            child.failure =
                arguments.at(0) + " was not ready within " + std::to_string(timeoutSeconds) + " s";
            return child;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return child;
}

void endChild(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    if (!waitForExit(pid, 5)) {
        kill(pid, SIGKILL);
        waitForExit(pid, 5);
    }
}

}  // namespace kavro::test
