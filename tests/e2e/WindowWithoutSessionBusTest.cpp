// The windowed kavro on a display with no session bus given. libdbus would
// launch a bus for the display through dbus-launch the first time Qt asks
// for one (a dbus-daemon that outlives the application). This machine need not
// have dbus-launch: a stand-in is laid over /usr/bin in a private mount
// namespace; it notes that it ran and starts a detached dbus-daemon, as the
// real one does. This process adopts every process that detaches below it,
// so a daemon left behind is found among its children.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <thread>

#include "base/FileSystem.h"
#include "base/ProcessRunner.h"
#include "base/Text.h"
#include "support/TemporaryDirectory.h"
#include "support/TestChildProcess.h"
#include "support/x11/XvfbDisplay.h"

extern char** environ;

namespace kavro::test {
namespace {

const std::string kavroPath = KAVRO_EXECUTABLE;

struct ProcessEntry {
    pid_t pid;
    pid_t parent;
    std::string name;
};

std::vector<ProcessEntry> processTable() {
    std::vector<ProcessEntry> table;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        // A process may end between the listing and the read: it is no longer below this one.
        const auto read = readFile((entry.path() / "stat").string());
        if (!read) continue;
        const std::string& stat = *read;
        const auto open = stat.find('(');
        const auto close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        char state = 0;
        pid_t parent = 0;
        rest >> state >> parent;
        table.push_back({std::stoi(name), parent, stat.substr(open + 1, close - open - 1)});
    }
    return table;
}

// Processes below this one (children, adopted orphans and theirs) with the given name.
std::vector<pid_t> descendantsNamed(const std::string& wanted) {
    const auto table = processTable();
    std::vector<pid_t> found;
    for (const auto& process : table) {
        if (process.name != wanted) continue;
        for (pid_t up = process.parent; up > 1;) {
            if (up == ::getpid()) {
                found.push_back(process.pid);
                break;
            }
            const auto parent =
                std::find_if(table.begin(), table.end(), [up](const ProcessEntry& e) { return e.pid == up; });
            up = parent == table.end() ? 0 : parent->parent;
        }
    }
    return found;
}

bool mainWindowVisible() {
    return runProcess({"xdotool", "search", "--onlyvisible", "--name", "^Kavro"}).succeeded();
}

std::optional<int> waitForExit(pid_t pid, double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
}

TEST(WindowWithoutSessionBusTest, LaunchesNoBusForTheDisplay) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for the private mount namespace";
    const std::string unshare = executableInPath("unshare");
    const std::string daemon = executableInPath("dbus-daemon");
    if (unshare.empty() || daemon.empty()) GTEST_SKIP() << "unshare or dbus-daemon is not installed";
    XvfbDisplay xvfb(XvfbDisplay::Options{640, 480});
    KAVRO_REQUIRE_XVFB(xvfb);

    TemporaryDirectory root;
    const std::string marker = root.file("launcher-ran");
    root.write("bin/dbus-launch", "#!/bin/sh\necho \"$@\" > " + marker + "\nexec " + daemon +
                                      " --session --fork --print-address=1\n");
    ::chmod(root.file("bin/dbus-launch").c_str(), 0755);
    std::filesystem::create_directories(root.file("home"));
    std::filesystem::create_directories(root.file("run"));
    ::chmod(root.file("run").c_str(), 0700);
    // The overlay must work here, or the test would show nothing.
    const ProcessResult probe =
        runProcess({unshare, "-m", "sh", "-c",
                    "mount --make-rprivate / && mount -t overlay overlay -o lowerdir=" + root.file("bin") +
                        ":/usr/bin /usr/bin && test -x /usr/bin/dbus-launch"});
    if (!probe.succeeded())
        GTEST_SKIP() << "no overlay mount in a private namespace: " << probe.standardError;

    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry) {
        if (!startsWith(*entry, "KAVRO_") && !startsWith(*entry, "HOME=") &&
            !startsWith(*entry, "DBUS_SESSION_BUS_ADDRESS=") && !startsWith(*entry, "XDG_RUNTIME_DIR="))
            environment.emplace_back(*entry);
    }
    environment.push_back("HOME=" + root.file("home"));
    environment.push_back("XDG_RUNTIME_DIR=" + root.file("run"));
    environment.push_back("KAVRO_LOG_DIRECTORY=" + root.file("logs"));
    const int output =
        ::open(root.file("output.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // Its own network namespace keeps discovery off the host's network.
    const pid_t kavro =
        startChild({unshare, "-m", "-n", "sh", "-c",
                    "mount --make-rprivate / && mount -t overlay overlay -o lowerdir=" + root.file("bin") +
                        ":/usr/bin /usr/bin && exec \"$0\"",
                    kavroPath},
                   environment, output);
    ::close(output);
    ASSERT_GT(kavro, 0);

    bool visible = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!visible && std::chrono::steady_clock::now() < deadline) {
        visible = mainWindowVisible();
        if (!visible) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(visible) << root.read("output.txt");
    // The termination is handled in the event loop, so everything its start asked of Qt has run.
    ::kill(kavro, SIGTERM);
    auto status = waitForExit(kavro, 30);
    if (!status) {
        ::kill(kavro, SIGKILL);
        status = waitForExit(kavro, 10);
    }
    EXPECT_EQ(status, std::optional<int>(0)) << root.read("output.txt");

    EXPECT_FALSE(std::filesystem::exists(marker))
        << "a session bus was launched: " << root.read("launcher-ran");
    const auto strays = descendantsNamed("dbus-daemon");
    EXPECT_TRUE(strays.empty()) << strays.size() << " dbus-daemon left behind";
    for (pid_t pid : strays) ::kill(pid, SIGKILL);
    for (pid_t pid : strays) ::waitpid(pid, nullptr, 0);
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

}  // namespace
}  // namespace kavro::test
