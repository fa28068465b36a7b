#include "LinkNamespaces.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/FileSystem.h"
#include "base/ProcessRunner.h"
#include "base/Text.h"

extern char** environ;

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
    reader_ = std::thread([this] {
        std::string pending;
        char buffer[4096];
        ssize_t n = 0;
        while ((n = ::read(output_, buffer, sizeof buffer)) > 0) {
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
    if (reader_.joinable()) reader_.join();
    if (output_ >= 0) ::close(output_);
    output_ = -1;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return *status_;
}

std::unique_ptr<LinkNamespaces> LinkNamespaces::create(std::string& reason) {
    auto pair = NetworkNamespacePair::create(reason);
    if (!pair) return nullptr;
    return std::unique_ptr<LinkNamespaces>(new LinkNamespaces(std::move(pair)));
}

LinkNamespaces::~LinkNamespaces() {
    for (const auto& name : namespaces_) runProcess({"ip", "netns", "del", name});
    for (const auto& home : homes_) runProcess({"rm", "-rf", "--", home});
}

std::string LinkNamespaces::add(const std::string& suffix) {
    const std::string name = local() + "-" + suffix;
    ProcessResult result = runProcess({"ip", "netns", "add", name});
    EXPECT_TRUE(result.succeeded()) << result.standardError;
    namespaces_.push_back(name);
    ip(name, {"link", "set", "lo", "up"});
    return name;
}

void LinkNamespaces::ip(const std::string& name, const std::vector<std::string>& arguments) {
    std::vector<std::string> command = {"ip", "-n", name};
    command.insert(command.end(), arguments.begin(), arguments.end());
    ProcessResult result = runProcess(command);
    EXPECT_TRUE(result.succeeded()) << join(command, " ") << ": " << result.standardError;
}

void LinkNamespaces::link(const std::string& namespaceA, const std::string& interfaceA,
                          const std::string& addressA, const std::string& namespaceB,
                          const std::string& interfaceB, const std::string& addressB) {
    ip(namespaceA,
       {"link", "add", interfaceA, "type", "veth", "peer", "name", interfaceB, "netns", namespaceB});
    ip(namespaceA, {"addr", "add", addressA, "dev", interfaceA});
    ip(namespaceB, {"addr", "add", addressB, "dev", interfaceB});
    ip(namespaceA, {"link", "set", interfaceA, "up"});
    ip(namespaceB, {"link", "set", interfaceB, "up"});
}

std::unique_ptr<ChildProcess> LinkNamespaces::spawn(const std::string& name,
                                                    const std::vector<std::string>& driverArguments) {
    char templateText[] = "/tmp/kavro-peer-home-XXXXXX";
    const char* home = mkdtemp(templateText);
    EXPECT_NE(home, nullptr);
    homes_.push_back(home ? home : "");
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry) {
        const std::string text = *entry;
        if (!startsWith(text, "HOME=") && !startsWith(text, "KAVRO_") && !startsWith(text, "PULSE_")) {
            environment.push_back(text);
        }
    }
    environment.push_back(std::string("HOME=") + (home ? home : "/nonexistent"));
    // No sound server unless the driver names one: the machine's own sound is never touched.
    environment.push_back(std::string("PULSE_SERVER=unix:") + (home ? home : "/nonexistent") +
                          "/no-sound-server");
    std::vector<std::string> arguments = {"ip", "netns", "exec", name};
    arguments.insert(arguments.end(), driverArguments.begin(), driverArguments.end());
    return std::make_unique<ChildProcess>(arguments, environment);
}

}  // namespace kavro::test
