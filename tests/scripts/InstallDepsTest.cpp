// scripts/install-deps while another program holds the package locks: it says
// once that it waits, runs apt only after the locks are free, and hands apt a
// lock timeout. apt's folders are a scratch tree named through APT_CONFIG;
// apt-get and dpkg-query are stand-ins that record their calls.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "base/FileSystem.h"
#include "base/Text.h"
#include "support/TemporaryDirectory.h"
#include "support/TestChildProcess.h"

namespace kavro::test {
namespace {

// An fcntl write lock on a file, as apt and dpkg take theirs.
class HeldLock {
  public:
    explicit HeldLock(const std::string& path) : fd_(::open(path.c_str(), O_RDWR | O_CREAT, 0640)) {
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        held_ = fd_ >= 0 && ::fcntl(fd_, F_SETLK, &lock) == 0;
    }
    ~HeldLock() { release(); }
    bool held() const { return held_; }
    void release() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

  private:
    int fd_;
    bool held_ = false;
};

bool waitUntil(const std::function<bool()>& condition, double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

std::optional<int> exitStatus(pid_t pid, double seconds) {
    int status = 0;
    if (!waitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, seconds)) return std::nullopt;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

size_t occurrences(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

TEST(InstallDepsTest, WaitsForEveryPackageLockSayingSoOnceThenRunsAptWithALockTimeout) {
    TemporaryDirectory scratch;
    for (const char* folder : {"dpkg", "lists", "archives", "bin"}) createDirectories(scratch.file(folder));
    scratch.write("dpkg/status", "");
    scratch.write("apt.conf", "Dir::State::status \"" + scratch.file("dpkg/status") +
                                  "\";\nDir::State::lists \"" + scratch.file("lists") +
                                  "/\";\nDir::Cache::archives \"" + scratch.file("archives") + "/\";\n");
    // One package is missing; apt-get records how it was called.
    scratch.write("bin/dpkg-query",
                  "#!/bin/sh\ncase \"$*\" in *xclip*) exit 1 ;; esac\n"
                  "printf 'install ok installed'\n");
    scratch.write("bin/apt-get", "#!/bin/sh\necho \"$*\" >>\"" + scratch.file("apt-get.log") + "\"\n");
    scratch.write("bin/sudo", "#!/bin/sh\nexec \"$@\"\n");
    for (const char* tool : {"dpkg-query", "apt-get", "sudo"})
        ::chmod(scratch.file(std::string("bin/") + tool).c_str(), 0755);

    // The package lists' lock (which apt's own timeout does not cover) first, then dpkg's.
    HeldLock lists(scratch.file("lists/lock"));
    ASSERT_TRUE(lists.held());
    const int output = ::open(scratch.file("output").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(output, 0);
    const pid_t script = startChild({"/bin/bash", std::string(KAVRO_SOURCE_ROOT) + "/scripts/install-deps"},
                                    {"PATH=" + scratch.file("bin") + ":/usr/bin:/bin",
                                     "APT_CONFIG=" + scratch.file("apt.conf"), "HOME=" + scratch.path()},
                                    output);
    ::close(output);
    ASSERT_GT(script, 0);
    auto said = [&] { return readFile(scratch.file("output")).value_or(""); };
    ASSERT_TRUE(waitUntil([&] { return contains(said(), "waiting for"); }, 60)) << said();
    EXPECT_TRUE(contains(
        said(), "(pid " + std::to_string(::getpid()) + ") to let go of " + scratch.file("lists/lock")))
        << said();

    HeldLock frontend(scratch.file("dpkg/lock-frontend"));
    ASSERT_TRUE(frontend.held());
    lists.release();
    // Still waiting, now for dpkg's lock (the script looks every second): apt must not start.
    EXPECT_FALSE(waitUntil([&] { return pathExists(scratch.file("apt-get.log")); }, 3));
    frontend.release();

    EXPECT_EQ(exitStatus(script, 60), std::optional<int>(0)) << said();
    EXPECT_EQ(occurrences(said(), "waiting for"), 1u) << said();
    const std::string calls = readFile(scratch.file("apt-get.log")).value_or("");
    EXPECT_EQ(calls,
              "-o DPkg::Lock::Timeout=1800 update -qq\n"
              "-o DPkg::Lock::Timeout=1800 install -y -qq --no-install-recommends xclip\n");
}

}  // namespace
}  // namespace kavro::test
