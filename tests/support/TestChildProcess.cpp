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
#include <functional>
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

// fork rather than posix_spawn: the child must end with the thread that started it even when a
// test crashes. `prepare` runs in the child before exec (descriptor set-up only).
pid_t forkChild(const std::string& executable, std::vector<std::string> arguments,
                const std::vector<std::string>* environment, const std::function<void()>& prepare) {
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    std::vector<std::string> environmentCopy = environment ? *environment : std::vector<std::string>();
    std::vector<char*> envp;
    for (auto& entry : environmentCopy) envp.push_back(entry.data());
    envp.push_back(nullptr);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent) _exit(127);
        prepare();
        if (environment) {
            execve(executable.c_str(), argv.data(), envp.data());
        } else {
            execv(executable.c_str(), argv.data());
        }
        _exit(127);
    }
    return pid;
}

}  // namespace

std::string executableInPath(const std::string& name) {
    if (name.find('/') != std::string::npos) return access(name.c_str(), X_OK) == 0 ? name : std::string();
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

ReadyChild startChildReportingReady(const std::vector<std::string>& arguments, const std::string& package,
                                    double timeoutSeconds) {
    ReadyChild child;
    const std::string& name = arguments.at(0);
    const std::string executable = executableInPath(name);
    if (executable.empty()) {
        child.failure = name + " is not installed (package " + package + ")";
        return child;
    }
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        child.failure = std::string("pipe: ") + std::strerror(errno);
        return child;
    }
    const int devNull = open("/dev/null", O_RDWR | O_CLOEXEC);
    const int reportFd = fds[1];
    const pid_t pid = forkChild(executable, arguments, nullptr, [reportFd, devNull] {
        if (reportFd == 3) {
            fcntl(3, F_SETFD, 0);
        } else {
            dup2(reportFd, 3);  // the duplicate has no close-on-exec flag
        }
        if (devNull >= 0) {
            dup2(devNull, 0);
            dup2(devNull, 1);
            dup2(devNull, 2);
        }
    });
    const int spawnError = pid < 0 ? errno : 0;
    if (devNull >= 0) close(devNull);
    close(fds[1]);
    if (spawnError != 0) {
        close(fds[0]);
        child.failure = "cannot start " + name + ": " + std::strerror(spawnError);
        return child;
    }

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
        child.failure = name + " did not report readiness within " + std::to_string(timeoutSeconds) + " s";
        return child;
    }
    line.pop_back();
    child.pid = pid;
    child.line = line;
    return child;
}

pid_t startChild(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
                 int outputFd) {
    const int devNull = open("/dev/null", O_RDWR | O_CLOEXEC);
    const int output = outputFd >= 0 ? outputFd : devNull;
    const pid_t pid = forkChild(arguments.at(0), arguments, &environment, [devNull, output] {
        if (devNull >= 0) dup2(devNull, 0);
        if (output >= 0) {
            dup2(output, 1);
            dup2(output, 2);
        }
    });
    if (devNull >= 0) close(devNull);
    return pid;
}

ReadyChild startChildUntil(const std::vector<std::string>& arguments, const std::string& package,
                           const std::function<bool()>& isReady, double timeoutSeconds) {
    ReadyChild child;
    std::vector<std::string> resolved = arguments;
    resolved.at(0) = executableInPath(arguments.at(0));
    if (resolved[0].empty()) {
        child.failure = arguments[0] + " is not installed (package " + package + ")";
        return child;
    }
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry) environment.emplace_back(*entry);
    const pid_t pid = startChild(resolved, environment);
    if (pid < 0) {
        child.failure = "cannot start " + arguments[0] + ": " + std::strerror(errno);
        return child;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
    while (!isReady()) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            child.failure = arguments[0] + " ended before it was ready";
            return child;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            endChild(pid);
            child.failure = arguments[0] + " was not ready within " + std::to_string(timeoutSeconds) + " s";
            return child;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    child.pid = pid;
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
