#include "base/ProcessRunner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>

#include "base/Clock.h"
#include "base/UniqueFd.h"

extern char** environ;

namespace kavro {

namespace {

bool makePipe(UniqueFd& readEnd, UniqueFd& writeEnd) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    readEnd.reset(fds[0]);
    writeEnd.reset(fds[1]);
    return true;
}

void appendBounded(std::string& out, const char* data, size_t size, size_t limit) {
    if (out.size() >= limit) return;
    out.append(data, std::min(size, limit - out.size()));
}

}  // namespace

ProcessResult runProcess(const std::vector<std::string>& arguments, const ProcessOptions& options) {
    ProcessResult result;
    if (arguments.empty()) {
        result.spawnError = EINVAL;
        return result;
    }
    UniqueFd inRead, inWrite, outRead, outWrite, errRead, errWrite;
    if (!makePipe(inRead, inWrite) || !makePipe(outRead, outWrite) || !makePipe(errRead, errWrite)) {
        result.spawnError = errno;
        return result;
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, inRead.get(), 0);
    posix_spawn_file_actions_adddup2(&actions, outWrite.get(), 1);
    posix_spawn_file_actions_adddup2(&actions, options.mergeStandardError ? outWrite.get() : errWrite.get(),
                                     2);

    // The child starts with default signal dispositions and an empty mask,
    // whatever the caller blocked or ignored.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t empty, all;
    sigemptyset(&empty);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &empty);
    posix_spawnattr_setsigdefault(&attributes, &all);
    // Its own process group, so a time limit also ends what it started.
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes,
                             POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

    std::vector<char*> argv;
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    char** environment = environ;
    if (options.environment) {
        for (const auto& entry : *options.environment) envp.push_back(const_cast<char*>(entry.c_str()));
        envp.push_back(nullptr);
        environment = envp.data();
    }

    pid_t pid = 0;
    int spawnResult = posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), environment);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    inRead.reset();
    outWrite.reset();
    errWrite.reset();
    // Nothing can arrive on the error pipe once its only write end is gone.
    if (options.mergeStandardError) errRead.reset();
    if (spawnResult != 0) {
        result.spawnError = spawnResult;
        return result;
    }
    result.launched = true;

    // Feed standard input up front when it fits the pipe; larger input is written as the child reads.
    std::string_view pendingInput = options.standardInput;
    fcntl(inWrite.get(), F_SETFL, fcntl(inWrite.get(), F_GETFL) | O_NONBLOCK);
    if (pendingInput.empty()) inWrite.reset();

    const double start = systemClock().uptime();
    double deadline = options.timeoutSeconds > 0 ? start + options.timeoutSeconds : INFINITY;
    bool terminated = false;
    bool killed = false;
    // Past the deadline: SIGTERM, then SIGKILL once the grace period is over too.
    auto escalate = [&](double now) {
        if (now < deadline) return;
        if (!terminated) {
            result.timedOut = true;
            kill(-pid, SIGTERM);
            terminated = true;
            deadline = now + options.terminateGraceSeconds;
        } else if (!killed) {
            kill(-pid, SIGKILL);
            killed = true;
            deadline = INFINITY;
        }
    };
    char buffer[65536];
    int status = 0;
    bool reaped = false;
    int passesAfterExit = 0;
    while (outRead || errRead) {
        // Once the child is gone, what it left running may hold the pipes open:
        // take what is already buffered and stop reading.
        if (!reaped && waitpid(pid, &status, WNOHANG) == pid) reaped = true;
        pollfd fds[3];
        int count = 0;
        int outIndex = -1, errIndex = -1, inIndex = -1;
        if (outRead) {
            outIndex = count;
            fds[count++] = {outRead.get(), POLLIN, 0};
        }
        if (errRead) {
            errIndex = count;
            fds[count++] = {errRead.get(), POLLIN, 0};
        }
        if (inWrite) {
            inIndex = count;
            fds[count++] = {inWrite.get(), POLLOUT, 0};
        }
        double now = systemClock().uptime();
        if (now >= deadline) {
            escalate(now);
            continue;
        }
        int timeoutMs = std::isinf(deadline) ? 100 : static_cast<int>(std::ceil((deadline - now) * 1000.0));
        if (timeoutMs > 100) timeoutMs = 100;
        if (reaped) timeoutMs = 0;
        int ready = poll(fds, static_cast<nfds_t>(count), timeoutMs);
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        auto drain = [&](int index, UniqueFd& fd, std::string& out) {
            if (index < 0 || !(fds[index].revents & (POLLIN | POLLHUP | POLLERR))) return;
            ssize_t n = read(fd.get(), buffer, sizeof buffer);
            if (n > 0) {
                appendBounded(out, buffer, static_cast<size_t>(n), options.maxOutputBytes);
            } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                fd.reset();
            }
        };
        drain(outIndex, outRead, result.standardOutput);
        drain(errIndex, errRead, result.standardError);
        if (reaped && (ready == 0 || ++passesAfterExit > 64)) break;
        if (inIndex >= 0 && (fds[inIndex].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t n = write(inWrite.get(), pendingInput.data(), pendingInput.size());
            if (n > 0) pendingInput.remove_prefix(static_cast<size_t>(n));
            if (pendingInput.empty() || (n < 0 && errno != EAGAIN && errno != EINTR)) inWrite.reset();
        }
    }
    inWrite.reset();

    // Output is closed; the child may still run (it closed its streams or passed them on).
    while (!reaped) {
        pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            reaped = true;
            break;
        }
        if (done < 0 && errno != EINTR) break;
        escalate(systemClock().uptime());
        usleep(2000);
    }
    if (WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.terminationSignal = WTERMSIG(status);
    return result;
}

std::optional<std::string> firstExecutable(const std::vector<std::string>& candidates) {
    for (const auto& candidate : candidates) {
        struct stat st {};
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return std::nullopt;
}

}  // namespace kavro
