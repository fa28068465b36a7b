// The real executable, started as separate processes with a private home.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "base/FileSystem.h"
#include "base/Paths.h"
#include "base/Text.h"
#include "startup/CommandLine.h"
#include "startup/ProcessRole.h"
#include "startup/StartupConfiguration.h"
#include "support/TemporaryDirectory.h"

extern char** environ;

namespace kavro::test {
namespace {

const std::string kavroPath = KAVRO_EXECUTABLE_PATH;

std::string kavroBundle() {
    return appBundlePathForExecutable(std::filesystem::canonical(kavroPath).string());
}

// One kavro process; its standard output and error go to a file.
class KavroProcess {
  public:
    // The desktop role runs headless (the entry's logic is tested here, not the window) unless `windowed`.
    KavroProcess(const TemporaryDirectory& root, const std::string& home, std::vector<std::string> arguments,
                 std::vector<std::string> prefix = {}, std::string program = kavroPath,
                 bool windowed = false) {
        static int counter = 0;
        outputPath_ = root.file("output-" + std::to_string(++counter) + ".txt");
        // The desktop role runs discovery: keep it off the host's own network.
        std::vector<std::string> argv;
        if (::geteuid() == 0) argv = {"unshare", "-n"};
        argv.insert(argv.end(), prefix.begin(), prefix.end());
        argv.push_back(program);
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        std::vector<std::string> environment;
        for (char** entry = environ; *entry; ++entry) {
            if (!startsWith(*entry, "KAVRO_") && !startsWith(*entry, "HOME=") &&
                !(windowed && (startsWith(*entry, "DISPLAY=") || startsWith(*entry, "WAYLAND_DISPLAY="))))
                environment.emplace_back(*entry);
        }
        environment.push_back("HOME=" + home);
        if (!windowed) environment.push_back("KAVRO_HEADLESS=1");
        environment.push_back("KAVRO_LOG_DIRECTORY=" + root.file("service-logs"));
        std::vector<char*> argvPointers, envPointers;
        for (auto& a : argv) argvPointers.push_back(a.data());
        argvPointers.push_back(nullptr);
        for (auto& e : environment) envPointers.push_back(e.data());
        envPointers.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, outputPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        int error =
            posix_spawnp(&pid_, argvPointers[0], &actions, nullptr, argvPointers.data(), envPointers.data());
        posix_spawn_file_actions_destroy(&actions);
        EXPECT_EQ(error, 0);
    }
    ~KavroProcess() {
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    pid_t pid() const { return pid_; }
    std::string output() const {
        std::ifstream in(outputPath_);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Generous bounds (a sanitized start and exit takes many seconds on a busy machine): the order of
    // events is what the tests check.
    bool waitForOutput(const std::string& fragment, double seconds = 60) const {
        for (auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
             std::chrono::steady_clock::now() < end;) {
            if (contains(output(), fragment)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    // The exit status, or -1 when it did not end in time (it is then killed).
    int waitForExit(double seconds = 60) {
        for (auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
             std::chrono::steady_clock::now() < end;) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                exited_ = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return -1;
    }
    int terminate() {
        ::kill(pid_, SIGTERM);
        return waitForExit();
    }

  private:
    std::string outputPath_;
    pid_t pid_ = -1;
    bool exited_ = false;
};

class ProcessEntryTest : public ::testing::Test {
  protected:
    std::string newHome(const std::string& name) {
        std::string home = root_.file(name);
        std::filesystem::create_directories(home);
        return home;
    }
    static std::string suppressedLine() {
        return "[WARN] [STARTUP][UI] [bg] launch suppressed before Qt initialization reason=primary UI lock "
               "busy";
    }
    static std::string userLog(const std::string& home) {
        std::ifstream in(home + "/.local/state/Kavro/Logs/kavro-mac.log");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    TemporaryDirectory root_;
};

TEST_F(ProcessEntryTest, SecondDesktopInstanceExitsWithTheWarning) {
    std::string home = newHome("home");
    KavroProcess first(root_, home, {});
    ASSERT_TRUE(first.waitForOutput("instance marker written pid=" + std::to_string(first.pid())))
        << first.output();

    KavroProcess second(root_, home, {});
    EXPECT_EQ(second.waitForExit(), 0) << second.output();
    std::string output = second.output();
    EXPECT_TRUE(contains(output, suppressedLine())) << output;
    EXPECT_TRUE(contains(output, "primary UI lock busy current_pid=" + std::to_string(second.pid()) +
                                     " existing_pid=" + std::to_string(first.pid()) +
                                     " action=exit-current errno=11 Resource temporarily unavailable"))
        << output;
    EXPECT_TRUE(contains(output, "existing GUI activation requested pid=" + std::to_string(first.pid()) +
                                     " activated=0 reason=primary UI process lock busy"))
        << output;
    EXPECT_FALSE(contains(output, "state role=ui")) << output;
    // On disk before the process ended.
    EXPECT_TRUE(contains(userLog(home), suppressedLine().substr(7))) << userLog(home);

    EXPECT_EQ(first.terminate(), 0);
    EXPECT_TRUE(contains(first.output(), "termination signal=15 action=exit")) << first.output();
}

TEST_F(ProcessEntryTest, WindowedLaunchWithoutADisplaySaysSoAndTouchesNothing) {
    std::string home = newHome("home");
    KavroProcess windowed(root_, home, {}, {}, kavroPath, true);
    EXPECT_EQ(windowed.waitForExit(), 1) << windowed.output();
    EXPECT_EQ(windowed.output(),
              "kavro: no display (neither WAYLAND_DISPLAY nor DISPLAY is set); start it in a desktop session "
              "or under Xvfb, or set KAVRO_HEADLESS=1 to run without a window\n");
    EXPECT_FALSE(std::filesystem::exists(home + "/.local/share/Kavro/Startup/ui-primary.lock"));
}

// What the command line answers by itself comes before any role, window or file: even a
// windowed launch without a display gets it.
TEST_F(ProcessEntryTest, HelpVersionAndUnknownOptionsAnswerBeforeAnythingStarts) {
    const std::string unknown =
        "the options are --boot-service, --loginwindow-helper, "
        "--loginwindow-graphics-owner, --loginwindow-graphics-probe, --ui-supervisor, "
        "--root-server, --session-server, --supervised-ui, --service-job, "
        "--permission-onboarding, --help, --version\n";
    struct Case {
        std::vector<std::string> arguments;
        int status;
        std::string output;
    };
    const Case cases[] = {
        {{"--help"}, 0, commandLineHelp()},
        {{"--root-server", "--help"}, 0, commandLineHelp()},
        {{"--version"}, 0, "kavro 20260825.5\n"},
        {{"--hlep"}, 2, "kavro: unknown option --hlep; " + unknown},
        {{"--ROOT-SERVER"}, 2, "kavro: unknown option --ROOT-SERVER; " + unknown},
        {{"--root-server=1"}, 2, "kavro: unknown option --root-server=1; " + unknown},
        {{"--session-server", "-x", "--help"}, 2, "kavro: unknown option -x; " + unknown},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.arguments));
        const std::string home = newHome("home-" + std::to_string(++index));
        KavroProcess process(root_, home, c.arguments, {}, kavroPath, true);
        EXPECT_EQ(process.waitForExit(), c.status);
        EXPECT_EQ(process.output(), c.output);
        EXPECT_TRUE(std::filesystem::is_empty(home)) << "nothing of a role ran";
    }
    EXPECT_TRUE(contains(commandLineHelp(), "KAVRO_HEADLESS=1")) << commandLineHelp();
}

TEST_F(ProcessEntryTest, EveryOptionRunsOneRole) {
    struct Case {
        std::vector<std::string> arguments;
        const char* role;
    };
    const Case cases[] = {
        {{}, "ui"},
        {{"--boot-service"}, "boot-service"},
        {{"--loginwindow-helper"}, "loginwindow-helper"},
        {{"--loginwindow-graphics-owner"}, "loginwindow-graphics-owner"},
        {{"--loginwindow-graphics-probe"}, "loginwindow-graphics-owner"},
        {{"--ui-supervisor"}, "ui-supervisor"},
        {{"--root-server"}, "root-server"},
        {{"--session-server"}, "session-server"},
        {{"--session-server", "--boot-service"}, "boot-service"},
        {{"--boot-service", "--session-server"}, "boot-service"},
        {{"--session-server", "--root-server"}, "root-server"},
        {{"--supervised-ui"}, "ui"},
        {{"--supervised-ui", "not-an-option"}, "ui"},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.arguments));
        std::string home = newHome("home-" + std::to_string(++index));
        if (std::string(c.role) == "root-server") {
            // The root service runs (below a private system root) until it is told to end; without
            // root it refuses. Its own log says so, not the program-wide one.
            KavroProcess process(root_, home, c.arguments, {"env", "KAVRO_SYSTEM_ROOT=" + root_.path()});
            const std::string serviceLog = root_.file("service-logs/kavro-mac.log");
            const std::string launch =
                "[root-server] launch version=20260825.5 pid=" + std::to_string(process.pid());
            if (::geteuid() == 0) {
                const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
                while (!contains(readFile(serviceLog).value_or(""), launch) &&
                       std::chrono::steady_clock::now() < end)
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                EXPECT_EQ(process.terminate(), 0);
            } else {
                EXPECT_EQ(process.waitForExit(), 1);
            }
            EXPECT_TRUE(contains(readFile(serviceLog).value_or(""), launch))
                << readFile(serviceLog).value_or("");
            EXPECT_FALSE(contains(process.output(), "not available")) << process.output();
            continue;
        }
        const std::string role = c.role;
        if (role == "ui") {
            KavroProcess process(root_, home, c.arguments);
            ASSERT_TRUE(process.waitForOutput("instance marker written")) << process.output();
            EXPECT_TRUE(contains(process.output(), "state role=ui development_bundle=0 pause_active=0"));
            bool supervised =
                std::find(c.arguments.begin(), c.arguments.end(), "--supervised-ui") != c.arguments.end();
            EXPECT_TRUE(contains(process.output(), std::string("supervised=") + (supervised ? "1" : "0") +
                                                       " version=20260825.5 bundle=" + kavroBundle()));
            EXPECT_EQ(process.terminate(), 0);
            EXPECT_TRUE(contains(userLog(home), "role=ui time="));
            continue;
        }
        // The background roles, below a private system root, without a display or a console session
        // (so nothing is launched or served): each shows it runs, and ends with 0.
        struct Expectation {
            const char* line;
            bool endsByItself;
        };
        const std::map<std::string, Expectation> expectations = {
            {"session-server", {"IPC service ready name=com.brenlow.kavro.session-server", false}},
            {"boot-service",
             {"[ERROR] [STARTUP][BOOT] [bg] missing enabled user configuration action=exit-success", true}},
            {"loginwindow-helper", {"phase=wait-for-login-screen console_class=- action=wait", false}},
            {"loginwindow-graphics-owner",
             {"phase=wait-for-login-screen console_class=- action=wait", false}},
            {"ui-supervisor", {"agent start pid=", false}},
        };
        const Expectation& expected = expectations.at(role);
        KavroProcess process(
            root_, home, c.arguments,
            {"env", "-u", "DISPLAY", "KAVRO_SYSTEM_ROOT=" + root_.file("system"), "KAVRO_DIAGNOSTIC_MODE=1"});
        ASSERT_TRUE(process.waitForOutput(expected.line)) << process.output();
        EXPECT_EQ(expected.endsByItself ? process.waitForExit() : process.terminate(), 0);
        const std::string output = process.output();
        EXPECT_FALSE(contains(output, "not available")) << output;
        EXPECT_FALSE(contains(output, "primary UI lock")) << output;
        EXPECT_FALSE(std::filesystem::exists(Paths::startupDirectory(home) + "/ui-primary.lock"));
        // The banner is in the role's log: the user's own, or the service folder for the root roles.
        std::ifstream service(root_.file("service-logs/kavro-mac.log"));
        std::string logs = userLog(home) + std::string(std::istreambuf_iterator<char>(service), {});
        EXPECT_TRUE(contains(logs, "Kavro launch version=20260825.5 pid=" + std::to_string(process.pid())))
            << logs;
    }
}

TEST_F(ProcessEntryTest, ManualLaunchTakesTheLockFromASupervisedInstance) {
    std::string home = newHome("home");
    // The takeover gives the old instance 3 s to end; the sanitizer's leak scan at exit can take
    // longer than that on a busy machine, so the instance that is taken over skips it.
    KavroProcess supervised(root_, home, {"--supervised-ui"}, {"env", "ASAN_OPTIONS=detect_leaks=0"});
    ASSERT_TRUE(supervised.waitForOutput("instance marker written pid=" + std::to_string(supervised.pid())));
    // Its run loop takes the termination signal only once the application is up; on a loaded machine
    // that start-up alone can outlast the 3 s, so it is taken over once it runs, as a person would find it.
    ASSERT_TRUE(supervised.waitForOutput("desktop ownership=ui", 120)) << supervised.output();

    // A second supervised launch never displaces it.
    KavroProcess duplicate(root_, home, {"--supervised-ui"});
    EXPECT_EQ(duplicate.waitForExit(), 0);
    EXPECT_TRUE(contains(duplicate.output(), suppressedLine())) << duplicate.output();
    EXPECT_FALSE(contains(duplicate.output(), "terminating existing GUI")) << duplicate.output();

    KavroProcess manual(root_, home, {});
    const std::string pids =
        "old_pid=" + std::to_string(supervised.pid()) + " current_pid=" + std::to_string(manual.pid());
    ASSERT_TRUE(manual.waitForOutput("primary UI lock takeover succeeded " + pids))
        << manual.output() << "--- the supervised instance:\n"
        << supervised.output();
    EXPECT_EQ(supervised.waitForExit(), 0);
    ASSERT_TRUE(
        manual.waitForOutput("instance marker written pid=" + std::to_string(manual.pid()) + " supervised=0"))
        << manual.output();
    std::string output = manual.output();
    EXPECT_LT(output.find("terminating existing GUI pid=" + std::to_string(supervised.pid()) +
                          " reason=manual UI replacing lock owner with stale/supervised target"),
              output.find("primary UI lock takeover succeeded"));
    EXPECT_TRUE(contains(output, "user quit marker") == false);
    EXPECT_EQ(manual.terminate(), 0);
}

TEST_F(ProcessEntryTest, InstallationIsFoundThroughALinkedExecutable) {
    std::string home = newHome("home");
    std::filesystem::create_symlink(kavroPath, root_.file("linked-kavro"));
    KavroProcess process(root_, home, {}, {}, root_.file("linked-kavro"));
    ASSERT_TRUE(process.waitForOutput("state role=ui")) << process.output();
    EXPECT_TRUE(contains(process.output(), "pause_active=0 bundle=" + kavroBundle() + "\n"))
        << process.output();
    EXPECT_EQ(process.terminate(), 0);
}

TEST_F(ProcessEntryTest, ManualLaunchClearsTheUserQuitMarker) {
    std::string home = newHome("home");
    std::string startup = Paths::startupDirectory(home);
    std::filesystem::create_directories(startup);
    std::ofstream(startup + "/ui-user-quit.flag") << "boot=x time=y reason=tray/menu quit\n";
    KavroProcess supervised(root_, home, {"--supervised-ui"});
    ASSERT_TRUE(supervised.waitForOutput("instance marker written"));
    EXPECT_TRUE(std::filesystem::exists(startup + "/ui-user-quit.flag"));
    EXPECT_EQ(supervised.terminate(), 0);

    KavroProcess manual(root_, home, {});
    ASSERT_TRUE(manual.waitForOutput("instance marker written")) << manual.output();
    EXPECT_TRUE(contains(manual.output(), "user quit marker cleared reason=manual UI launch"));
    EXPECT_FALSE(std::filesystem::exists(startup + "/ui-user-quit.flag"));
    EXPECT_EQ(manual.terminate(), 0);
}

// Root ignores file modes; an unprivileged user cannot write into a root-owned start-up folder.
TEST_F(ProcessEntryTest, UnwritableStartupFolderSuppressesTheLaunch) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to start kavro as another user";
    ASSERT_EQ(::chmod(root_.path().c_str(), 0755), 0);
    std::string home = newHome("home");
    StartupUserConfiguration stored;
    stored.username = "nobody";
    stored.homeDirectory = home;
    stored.uid = 65534;
    stored.gid = 65534;
    stored.enabled = true;
    stored.bundlePath = kavroBundle();
    stored.appVersion = "20260101.1";
    // Root's folders, readable by all, writable by root alone.
    std::filesystem::create_directories(Paths::startupDirectory(home));
    std::ofstream(Paths::startupDirectory(home) + "/boot-config.json")
        << encodeStartupUserConfiguration(stored);

    KavroProcess process(root_, home, {}, {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    EXPECT_EQ(process.waitForExit(), 0);
    std::string output = process.output();
    if (contains(output, "setpriv:")) GTEST_SKIP() << output;
    EXPECT_TRUE(contains(output, "configuration version refresh failed old=20260101.1 new=20260825.5 error="))
        << output;
    EXPECT_TRUE(contains(output, " action=continue-same-bundle")) << output;
    EXPECT_TRUE(contains(output, "primary UI lock open failed path=" + Paths::startupDirectory(home) +
                                     "/ui-primary.lock errno=13 Permission denied"))
        << output;
    EXPECT_TRUE(contains(output, suppressedLine())) << output;
    EXPECT_EQ(readStartupConfiguration(home), stored);
}

}  // namespace
}  // namespace kavro::test
