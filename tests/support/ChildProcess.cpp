#include "support/ChildProcess.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "base/FileSystem.h"
#include "base/Text.h"

namespace kavro::test {

namespace {

std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (auto& text : texts) out.push_back(text.data());
    out.push_back(nullptr);
    return out;
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& arguments,
                           const std::vector<std::string>& environment) {
    int in[2];
    int out[2];
    if (pipe2(in, O_CLOEXEC) != 0) return;
    if (pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
    std::vector<std::string> argv = arguments;
    std::vector<std::string> envp = environment;
    auto argvPointers = pointers(argv);
    auto envpPointers = pointers(envp);
    if (posix_spawnp(&pid_, argv[0].c_str(), &actions, nullptr, argvPointers.data(), envpPointers.data()) !=
        0) {
        pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    input_ = in[1];
    output_ = out[0];
    stopSignal_ = eventfd(0, EFD_CLOEXEC);
    reader_ = std::thread([this] {
        std::string pending;
        char buffer[4096];
        for (;;) {
            // Woken by finish() too, so that a grandchild still holding the pipe open cannot keep it waiting.
            pollfd ready[2] = {{output_, POLLIN, 0}, {stopSignal_, POLLIN, 0}};
            const int count = ::poll(ready, stopSignal_ >= 0 ? 2 : 1, -1);
            if (count < 0 && errno == EINTR) continue;
            if (count < 0 || ready[1].revents != 0) break;
            const ssize_t n = ::read(output_, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            pending.append(buffer, static_cast<size_t>(n));
            size_t end = 0;
            while ((end = pending.find('\n')) != std::string::npos) {
                std::lock_guard lock(mutex_);
                lines_.push_back({std::chrono::steady_clock::now(), pending.substr(0, end)});
                pending.erase(0, end + 1);
                changed_.notify_all();
            }
        }
        std::lock_guard lock(mutex_);
        ended_ = true;
        changed_.notify_all();
    });
}

ChildProcess::~ChildProcess() {
    finish(3.0);
}

void ChildProcess::send(const std::string& line) {
    if (input_ < 0) return;
    writeAllToDescriptor(input_, line + "\n");
}

std::optional<ChildProcess::Line> ChildProcess::waitFor(const std::string& fragment, double timeoutSeconds,
                                                        size_t from) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
    std::unique_lock lock(mutex_);
    size_t checked = from;
    for (;;) {
        for (; checked < lines_.size(); ++checked) {
            if (contains(lines_[checked].text, fragment)) return lines_[checked];
        }
        if (ended_) return std::nullopt;
        if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
            for (; checked < lines_.size(); ++checked) {
                if (contains(lines_[checked].text, fragment)) return lines_[checked];
            }
            return std::nullopt;
        }
    }
}

std::vector<ChildProcess::Line> ChildProcess::lines() {
    std::lock_guard lock(mutex_);
    return lines_;
}

std::string ChildProcess::transcript() {
    std::string out;
    for (const auto& line : lines()) out += line.text + "\n";
    return out;
}

bool ChildProcess::hasEnded() const {
    if (status_) return true;
    siginfo_t info{};
    return pid_ > 0 && ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == pid_;
}

int ChildProcess::finish(double graceSeconds) {
    if (status_) return *status_;
    if (input_ >= 0) {
        ::close(input_);
        input_ = -1;
    }
    int status = 0;
    if (pid_ > 0) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(graceSeconds);
        while (waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    {
        // What the child wrote last is still read; a pipe a stray grandchild holds open is let go.
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(5), [this] { return ended_; });
    }
    if (stopSignal_ >= 0) eventfd_write(stopSignal_, 1);
    if (reader_.joinable()) reader_.join();
    if (output_ >= 0) ::close(output_);
    output_ = -1;
    if (stopSignal_ >= 0) ::close(stopSignal_);
    stopSignal_ = -1;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return *status_;
}

void endProcesses(const std::vector<std::unique_ptr<ChildProcess>>& processes, bool printLastLines,
                  const std::string& name) {
    for (const auto& process : processes) {
        if (process->started() && !process->hasEnded()) ::kill(process->pid(), SIGTERM);
        process->finish(20);
        if (!printLastLines) continue;
        const std::string text = process->transcript();
        std::printf("--- %s %d, its last lines:\n%s\n", name.c_str(), process->pid(),
                    text.substr(text.size() > 20000 ? text.size() - 20000 : 0).c_str());
    }
}

}  // namespace kavro::test
