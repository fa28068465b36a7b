// The login-window graphics: the capability test, the owner election between
// two contenders (a second process holding the lock, then gone), a lock file
// left by a dead owner, and the folder and file that are not safe to use.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "base/FileSystem.h"
#include "services/loginwindow/GraphicsOwnerElection.h"
#include "support/LogCapture.h"
#include "support/TemporaryDirectory.h"

namespace kavro::test {
namespace {

using testing::HasSubstr;

const GraphicsEnvironment capable{0, 1, 7, 1, 1280, 720};
const WallTime noon = WallTime(std::chrono::seconds(1787659200));

TEST(GraphicsCapability, DisplaysThatCanShowTheLoginWindow) {
    struct Case {
        std::string name;
        GraphicsEnvironment environment;
        bool capable;
    };
    const std::vector<Case> cases = {
        {"a display", capable, true},
        {"exactly 640 by 480", {0, 1, 7, 1, 640, 480}, true},
        {"639 wide", {0, 1, 7, 1, 639, 480}, false},
        {"479 high", {0, 1, 7, 1, 640, 479}, false},
        {"no display", {0, 0, 0, 0, 0, 0}, false},
        {"no main display", {0, 1, 0, 1, 1280, 720}, false},
        {"the list cannot be read", {1, 1, 7, 1, 1280, 720}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(isGraphicsCapable(c.environment), c.capable) << c.name;
}

class GraphicsOwnerElectionTest : public ::testing::Test {
  public:
    std::string folder() const { return directory.file("run/kavro"); }
    std::string lockFile() const { return folder() + "/loginwindow.graphics.owner.lock"; }

    TemporaryDirectory directory;
    LogCapture log;
};

TEST_F(GraphicsOwnerElectionTest, TwoContendersAndALockLeftByADeadOwner) {
    std::filesystem::create_directories(directory.file("run"));
    // Another process holds the lock: this one stands by, and wins once that one is gone.
    int ready[2];
    int release[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    const pid_t other = ::fork();
    if (other == 0) {
        GraphicsOwnerLock lock(folder());
        const char won = lock.elect("legacy-helper", capable, ::getpid(), noon) ? '1' : '0';
        (void)!::write(ready[1], &won, 1);
        char ignored;
        (void)!::read(release[0], &ignored, 1);
        ::_exit(0);
    }
    char won = 0;
    ASSERT_EQ(::read(ready[0], &won, 1), 1);
    ASSERT_EQ(won, '1');
    EXPECT_THAT(readFile(lockFile()).value_or(""),
                testing::MatchesRegex("pid=[0-9]+ role=legacy-helper time=1787659200(\\.0)?\n"));

    GraphicsOwnerLock lock(folder());
    EXPECT_FALSE(lock.elect("loginwindow-graphics-owner", capable, 4242, noon));
    EXPECT_TRUE(
        log.contains("[INFO] [STARTUP][LOGINWINDOW][OWNER_ELECTION] [bg] role=loginwindow-graphics-owner "
                     "action=standby lock_busy=1 errno=" +
                     std::to_string(EWOULDBLOCK)));
    EXPECT_FALSE(lock.isHeld());

    // The owner dies: the system drops its lock, the file and its line stay until the next owner.
    (void)!::write(release[1], "x", 1);
    int status = 0;
    ::waitpid(other, &status, 0);
    EXPECT_THAT(readFile(lockFile()).value_or(""), HasSubstr("role=legacy-helper"));
    EXPECT_TRUE(
        lock.elect("loginwindow-graphics-owner", capable, 4242, noon + std::chrono::milliseconds(500)));
    EXPECT_EQ(readFile(lockFile()), "pid=4242 role=loginwindow-graphics-owner time=1787659200.5\n");
    EXPECT_TRUE(
        log.contains("[WARN] [STARTUP][LOGINWINDOW][OWNER_ELECTION] [bg] role=loginwindow-graphics-owner "
                     "action=claimed pid=4242 cg_main=7 ns_count=1"));
    // Asked again, the owner answers at once and leaves the file alone.
    log.clear();
    EXPECT_TRUE(lock.elect("legacy-helper", capable, 1, noon));
    EXPECT_EQ(readFile(lockFile()), "pid=4242 role=loginwindow-graphics-owner time=1787659200.5\n");
    EXPECT_TRUE(log.lines().empty());
    for (int fd : {ready[0], ready[1], release[0], release[1]}) ::close(fd);
}

TEST_F(GraphicsOwnerElectionTest, AnUnsafeFolderOrFileDecidesNothing) {
    struct Case {
        std::string name;
        std::function<void(GraphicsOwnerElectionTest&)> prepare;
    };
    const std::vector<Case> cases = {
        {"a folder every user may write",
         [](auto& t) {
             std::filesystem::create_directories(t.folder());
             ::chmod(t.folder().c_str(), 01777);
         }},
        {"a link in place of the folder",
         [](auto& t) {
             std::filesystem::create_directories(t.directory.file("elsewhere"));
             std::filesystem::create_directories(t.directory.file("run"));
             std::filesystem::create_directory_symlink(t.directory.file("elsewhere"), t.folder());
         }},
        {"a link in place of the file",
         [](auto& t) {
             std::filesystem::create_directories(t.folder());
             t.directory.write("target", "");
             std::filesystem::create_symlink(t.directory.file("target"), t.lockFile());
         }},
        {"a file of another user",
         [](auto& t) {
             std::filesystem::create_directories(t.folder());
             t.directory.write("run/kavro/loginwindow.graphics.owner.lock", "");
             ::chown(t.lockFile().c_str(), 4242, 4242);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.name == "a file of another user" && ::geteuid() != 0) continue;
        std::filesystem::remove_all(directory.file("run"));
        std::filesystem::remove_all(directory.file("elsewhere"));
        std::filesystem::remove(directory.file("target"));
        log.clear();
        c.prepare(*this);
        GraphicsOwnerLock lock(folder());
        EXPECT_FALSE(lock.elect("legacy-helper", capable, 4242, noon));
        EXPECT_TRUE(
            log.contains("[ERROR] [STARTUP][LOGINWINDOW][OWNER_ELECTION] [bg] role=legacy-helper "
                         "action=claim-failed open_errno="));
        // Nothing was written through the link.
        if (c.name == "a link in place of the file") {
            EXPECT_EQ(readFile(directory.file("target")), "");
        }
    }
}

}  // namespace
}  // namespace kavro::test
