#include "platform/linux/systemd/GraphicalSessionLauncher.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/UserAccounts.h"

extern char** environ;

namespace kavro::platform {

namespace {

// The display of this user's session at the console, with its X authority.
std::optional<ConsoleSession> ownConsoleSession(const ConsoleSessionSource& source) {
    auto session = source.activeSession();
    if (!session || session->uid != ::getuid() || session->display.empty()) return std::nullopt;
    return session;
}

std::vector<std::string> launchEnvironment(const ApplicationLaunchRequest& request,
                                           const std::optional<ConsoleSession>& session) {
    std::map<std::string, std::string> variables;
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string text = *entry;
        const size_t equals = text.find('=');
        if (equals != std::string::npos) variables[text.substr(0, equals)] = text.substr(equals + 1);
    }
    if (variables["DISPLAY"].empty()) {
        if (session) {
            variables["DISPLAY"] = session->display;
            if (!session->xauthority.empty()) variables["XAUTHORITY"] = session->xauthority;
        }
    }
    for (const auto& [key, value] : request.environment) variables[key] = value;
    std::vector<std::string> out;
    for (const auto& [key, value] : variables) {
        if (!value.empty() || key != "DISPLAY") out.push_back(key + "=" + value);
    }
    return out;
}

}  // namespace

GraphicalSessionLauncher::GraphicalSessionLauncher(std::shared_ptr<const ConsoleSessionSource> consoleSession)
    : consoleSession_(std::move(consoleSession)) {}

bool GraphicalSessionLauncher::hasGraphicalSession() const {
    const char* display = std::getenv("DISPLAY");
    return (display && display[0] != '\0') || ownConsoleSession(*consoleSession_).has_value();
}

void GraphicalSessionLauncher::open(
    const ApplicationLaunchRequest& request,
    std::function<void(std::optional<int32_t>, const std::string&)> completion) {
    std::optional<ConsoleSession> session;
    if (const char* display = std::getenv("DISPLAY"); !display || display[0] == '\0')
        session = ownConsoleSession(*consoleSession_);
    std::thread([request, session, completion = std::move(completion)] {
        std::vector<std::string> arguments{request.executablePath};
        arguments.insert(arguments.end(), request.arguments.begin(), request.arguments.end());
        const std::vector<std::string> environment = launchEnvironment(request, session);
        std::vector<char*> argv;
        for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (const auto& variable : environment) envp.push_back(const_cast<char*>(variable.c_str()));
        envp.push_back(nullptr);

        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        sigset_t none;
        sigemptyset(&none);
        sigset_t defaults;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        sigaddset(&defaults, SIGTERM);
        sigaddset(&defaults, SIGINT);
        // A session of its own, and the signal state of a fresh program.
        posix_spawnattr_setflags(&attributes,
                                 POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        posix_spawnattr_setsigmask(&attributes, &none);
        posix_spawnattr_setsigdefault(&attributes, &defaults);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        pid_t pid = -1;
        const int error = ::posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        if (error != 0) {
            completion(std::nullopt, request.executablePath + ": " + std::strerror(error));
            return;
        }
        completion(pid, "");
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

}  // namespace kavro::platform
