#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "base/ProcessRunner.h"
#include "base/Text.h"
#include "platform/linux/system/ProcfsProcessTable.h"
#include "support/TemporaryDirectory.h"

extern char** environ;

namespace kavro::test {
namespace {

constexpr const char* probeVariable = "KAVRO_TEST_PROBE_PID";

// A child running a copy of sleep named like our executable.
class SleepingKavro {
  public:
    explicit SleepingKavro(const TemporaryDirectory& folder) {
        path_ = folder.file("bin/kavro");
        std::filesystem::create_directories(folder.file("bin"));
        std::filesystem::copy_file("/bin/sleep", path_);
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all);
        char* argv[] = {path_.data(), const_cast<char*>("30"), const_cast<char*>("5"), nullptr};
        EXPECT_EQ(posix_spawn(&pid_, path_.c_str(), nullptr, nullptr, argv, environ), 0);
    }
    ~SleepingKavro() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    pid_t pid() const { return pid_; }
    const std::string& path() const { return path_; }
    void reap() {
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

  private:
    std::string path_;
    pid_t pid_ = -1;
};

// The table sees the new image once the child has replaced itself; the
// arguments appear a moment after the executable during that replacement.
bool waitForExecutable(const platform::ProcessTable& table, pid_t pid, const std::string& path) {
    for (int i = 0; i < 500; ++i) {
        auto info = table.process(pid);
        if (info && info->executablePath == path && !info->arguments.empty()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST(ProcfsProcessTable, DescribesProcesses) {
    platform::ProcfsProcessTable table;
    auto own = table.process(::getpid());
    ASSERT_TRUE(own);
    EXPECT_EQ(own->uid, ::getuid());
    EXPECT_EQ(own->executablePath, std::filesystem::canonical("/proc/self/exe").string());
    EXPECT_FALSE(own->arguments.empty());
    auto ids = table.processIDs();
    ASSERT_TRUE(ids);
    EXPECT_NE(std::find(ids->begin(), ids->end(), ::getpid()), ids->end());
    EXPECT_FALSE(table.isAlive(0));
    EXPECT_FALSE(table.isAlive(-1));
    EXPECT_FALSE(table.process(0));
    EXPECT_FALSE(table.activate(::getpid()));
    EXPECT_EQ(platform::executablePathWithoutDeletedMark("/opt/kavro/bin/kavro (deleted)"),
              "/opt/kavro/bin/kavro");
}

TEST(ProcfsProcessTable, SignalsOnlyTheNamedExecutable) {
    platform::ProcfsProcessTable table;
    TemporaryDirectory folder;
    SleepingKavro child(folder);
    ASSERT_TRUE(waitForExecutable(table, child.pid(), child.path()));
    auto info = table.process(child.pid());
    ASSERT_TRUE(info);
    EXPECT_EQ(info->arguments, (std::vector<std::string>{child.path(), "30", "5"}));

    EXPECT_FALSE(table.signal(child.pid(), SIGTERM, "sleep"));
    EXPECT_TRUE(table.isAlive(child.pid()));
    EXPECT_TRUE(table.signal(child.pid(), SIGTERM, "kavro"));
    // Ended but not reaped: gone for the table, although signal 0 still reaches it.
    bool gone = false;
    for (int i = 0; i < 500 && !gone; ++i) {
        gone = !table.isAlive(child.pid());
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(gone);
    EXPECT_EQ(::kill(child.pid(), 0), 0);
    EXPECT_FALSE(table.process(child.pid()));
    EXPECT_FALSE(table.signal(child.pid(), SIGKILL, "kavro"));
    child.reap();
}

// Run as another user: a root process still counts as alive (EPERM), but its executable stays hidden.
TEST(ProcfsProcessTable, OtherUsersProcessesAreAliveButOpaque) {
    if (const char* probe = std::getenv(probeVariable)) {
        platform::ProcfsProcessTable table;
        int32_t pid = static_cast<int32_t>(std::atoi(probe));
        ASSERT_NE(::getuid(), 0u);
        EXPECT_TRUE(table.isAlive(pid));
        auto info = table.process(pid);
        ASSERT_TRUE(info);
        EXPECT_EQ(info->uid, 0u);
        EXPECT_EQ(info->executablePath, "");
        EXPECT_FALSE(table.signal(pid, SIGTERM, "kavro_startup_tests"));
        return;
    }
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a probe as another user";
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry) environment.emplace_back(*entry);
    environment.push_back(std::string(probeVariable) + "=" + std::to_string(::getpid()));
    ProcessOptions options;
    options.environment = environment;
    ProcessResult result =
        runProcess({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                    std::filesystem::canonical("/proc/self/exe").string(),
                    std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name()},
                   options);
    std::string output = result.standardOutput + result.standardError;
    if (!contains(output, "[==========]")) GTEST_SKIP() << "cannot run the probe as nobody: " << output;
    EXPECT_EQ(result.exitStatus, 0) << output;
}

}  // namespace
}  // namespace kavro::test
