#include "support/RootServerChild.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>

#include "base/FileSystem.h"
#include "base/Text.h"
#include "platform/linux/system/UnixServiceChannel.h"
#include "support/TestChildProcess.h"
#include "support/fakes/FakeLogindSeat.h"

extern char** environ;

namespace kavro::test {

RootServerChild::RootServerChild(Options options) : options_(std::move(options)) {
    if (options_.logFile.empty()) options_.logFile = options_.logDirectory + "/kavro-mac.log";
    if (!options_.logDirectory.empty()) {
        createDirectories(options_.logDirectory);
        // A service started without root still writes its lines here.
        ::chmod(options_.logDirectory.c_str(), 0777);
    }
    std::vector<std::string> arguments = options_.prefix;
    arguments.push_back(options_.executable);
    arguments.push_back("--root-server");
    if (!options_.logindFolder.empty())
        arguments = FakeLogindSeat::withLogindFolder(options_.logindFolder, arguments);
    arguments.insert(arguments.begin(), {executableInPath("unshare"), "-n"});
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry) {
        if (!startsWith(*entry, "KAVRO_")) environment.emplace_back(*entry);
    }
    environment.push_back("KAVRO_SYSTEM_ROOT=" + options_.systemRoot);
    if (!options_.logDirectory.empty()) environment.push_back("KAVRO_LOG_DIRECTORY=" + options_.logDirectory);
    if (options_.admitThisProcess) {
        char self[4096];
        const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
        if (n > 0)
            environment.push_back("KAVRO_USB_SERVER_CLIENT_EXECUTABLE=" + std::string(self, size_t(n)));
    }
    std::vector<char*> argv, envp;
    for (auto& a : arguments) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string output =
        (options_.logDirectory.empty() ? options_.systemRoot : options_.logDirectory) + "/output.txt";
    const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(127);
        if (out >= 0) {
            ::dup2(out, 1);
            ::dup2(out, 2);
        }
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    if (out >= 0) ::close(out);
}

RootServerChild::~RootServerChild() {
    kill();
}

std::string RootServerChild::socketPath() const {
    return options_.systemRoot + "/run/kavro/usb-server.sock";
}

std::string RootServerChild::log() const {
    std::ifstream in(options_.logFile);
    const std::string all(std::istreambuf_iterator<char>(in), {});
    // An earlier service of the same test may have written to the same file.
    const size_t launch = all.find("launch version=20260825.5 pid=" + std::to_string(pid_) + " ");
    if (launch == std::string::npos) return "";
    return all.substr(all.rfind('\n', launch) == std::string::npos ? 0 : all.rfind('\n', launch) + 1);
}

bool RootServerChild::waitForLog(const std::string& fragment, double seconds) const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (contains(log(), fragment)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

std::optional<int> RootServerChild::waitForExit(double seconds) {
    if (pid_ <= 0 || exited_) return std::nullopt;
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (true) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            exited_ = true;
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        if (std::chrono::steady_clock::now() >= end) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void RootServerChild::kill() {
    if (pid_ <= 0 || exited_) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    exited_ = true;
}

Exchange requestOnce(const std::string& socketPath, const Json& request, double seconds) {
    struct Shared {
        std::mutex mutex;
        std::condition_variable changed;
        Exchange result;
    };
    auto shared = std::make_shared<Shared>();
    auto finish = [shared](auto update) {
        std::lock_guard lock(shared->mutex);
        update(shared->result);
        shared->changed.notify_all();
    };
    platform::ServiceConnectionHandlers handlers;
    handlers.interrupted = [finish] { finish([](Exchange& e) { e.interrupted = true; }); };
    handlers.invalidated = [finish] { finish([](Exchange& e) { e.invalidated = true; }); };
    auto connection = platform::connectToUnixSocket(socketPath, handlers);
    connection->send(
        request, [finish](const Json& reply) { finish([&](Exchange& e) { e.reply = reply; }); },
        [finish](const std::string& error) { finish([&](Exchange& e) { e.error = error; }); });
    std::unique_lock lock(shared->mutex);
    // A reply, or the end of the connection (its error comes first, then the handler).
    shared->changed.wait_for(lock, std::chrono::duration<double>(seconds), [&] {
        return shared->result.reply || shared->result.interrupted || shared->result.invalidated;
    });
    Exchange result = shared->result;
    lock.unlock();
    connection.reset();
    return result;
}

std::string RootServerChild::unavailableReason() {
    if (::geteuid() != 0) return "the root service runs as root only";
    if (executableInPath("unshare").empty()) return "unshare is not installed (package util-linux)";
    return "";
}

int connectBare(const std::string& socketPath) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace kavro::test
