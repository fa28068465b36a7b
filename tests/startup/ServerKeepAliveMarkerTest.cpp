#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "base/Paths.h"
#include "startup/ServerKeepAliveMarker.h"
#include "startup/StartupFixture.h"

namespace kavro::test {
namespace {

class ServerKeepAliveMarkerTest : public StartupTest {
  protected:
    std::string folder() const { return Paths::sharedDirectory(); }
    std::string marker() const { return folder() + "/server.keepalive"; }
    static mode_t bits(const std::string& path) {
        struct stat st {};
        EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
        return st.st_mode & 07777;
    }
    std::string unsafe() const { return "unsafe or unavailable " + folder(); }
    std::string relative(const std::string& path) const { return path.substr(root_.path().size() + 1); }
    std::string read(const std::string& path) const { return root_.read(relative(path)); }
};

TEST_F(ServerKeepAliveMarkerTest, WritesTheMarkerInAFolderOfRootsAlone) {
    // A narrow file-creation mask takes no bit the folder and the marker are meant to have.
    const mode_t mask = ::umask(077);
    EXPECT_FALSE(serverKeepAliveMarkerExists());
    EXPECT_EQ(setServerKeepAliveMarker(true), (KeepAliveMarkerResult{true, "marker written"}));
    ::umask(mask);
    EXPECT_EQ(bits(folder()), 0755u);
    EXPECT_EQ(bits(marker()), 0644u);
    EXPECT_EQ(read(marker()), "enabled\n");
    EXPECT_TRUE(serverKeepAliveMarkerExists());
    EXPECT_EQ(setServerKeepAliveMarker(false), (KeepAliveMarkerResult{true, "marker removed"}));
    EXPECT_FALSE(std::filesystem::exists(marker()));
    EXPECT_FALSE(serverKeepAliveMarkerExists());
    EXPECT_EQ(setServerKeepAliveMarker(false), (KeepAliveMarkerResult{true, "marker removed"}));
}

// What another account may have put there while an earlier version left the folder open to every
// user, and that folder itself: no such marker counts; root's next write closes the folder and
// takes the name.
TEST_F(ServerKeepAliveMarkerTest, MarkersOfOtherAccountsNeverCount) {
    constexpr uid_t someoneElse = 4242;
    struct Case {
        const char* name;
        std::function<void()> plant;
    };
    const Case cases[] = {
        {"another account's file", [&] { root_.write(relative(marker()), "enabled\n"); }},
        {"another account's FIFO", [&] { ASSERT_EQ(::mkfifo(marker().c_str(), 0644), 0); }},
        {"root's file, second name of another",
         [&] {
             root_.write("elsewhere", "enabled\n");
             ASSERT_EQ(::link(root_.file("elsewhere").c_str(), marker().c_str()), 0);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(root_.file("system/var"));
        std::filesystem::remove_all(root_.file("elsewhere"));
        ASSERT_TRUE(ensureSharedDirectory(folder(), sharedDirectoryBits));
        c.plant();
        if (std::string(c.name).rfind("another", 0) == 0) {
            ASSERT_EQ(::lchown(marker().c_str(), someoneElse, someoneElse), 0);
        }
        EXPECT_FALSE(serverKeepAliveMarkerExists());
    }
    // Root's own marker does not count either while others may still write the folder.
    std::filesystem::remove(marker());
    root_.write(relative(marker()), "enabled\n");
    EXPECT_TRUE(serverKeepAliveMarkerExists());
    ASSERT_EQ(::chmod(folder().c_str(), 01777), 0);
    EXPECT_FALSE(serverKeepAliveMarkerExists());

    // Another account's file is replaced by root's, in a folder closed again.
    std::filesystem::remove(marker());
    root_.write(relative(marker()), "something much longer than the marker");
    ASSERT_EQ(::chmod(marker().c_str(), 0600), 0);
    ASSERT_EQ(::chown(marker().c_str(), someoneElse, someoneElse), 0);
    EXPECT_EQ(setServerKeepAliveMarker(true), (KeepAliveMarkerResult{true, "marker written"}));
    EXPECT_EQ(bits(folder()), 0755u);
    EXPECT_EQ(bits(marker()), 0644u);
    EXPECT_EQ(read(marker()), "enabled\n");
    EXPECT_TRUE(serverKeepAliveMarkerExists());
    // A FIFO of hers is removed without waiting for a reader.
    std::filesystem::remove(marker());
    ASSERT_EQ(::mkfifo(marker().c_str(), 0644), 0);
    ASSERT_EQ(::chown(marker().c_str(), someoneElse, someoneElse), 0);
    EXPECT_EQ(setServerKeepAliveMarker(true), (KeepAliveMarkerResult{true, "marker written"}));
    EXPECT_TRUE(serverKeepAliveMarkerExists());
}

TEST_F(ServerKeepAliveMarkerTest, SharedFolderThatIsNotAPlainFolder) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
    };
    const std::string target = root_.file("target");
    const Case cases[] = {
        {"a link to a folder",
         [&] {
             std::filesystem::create_directories(target);
             std::filesystem::create_directories(parentPath(folder()));
             std::filesystem::create_symlink(target, folder());
         }},
        {"a regular file", [&] { root_.write(folder().substr(root_.path().size() + 1), "x"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(root_.file("system/var"));
        std::filesystem::remove_all(target);
        c.arrange();
        EXPECT_FALSE(ensureSharedDirectory(folder(), sharedDirectoryBits));
        EXPECT_EQ(setServerKeepAliveMarker(true), (KeepAliveMarkerResult{false, unsafe()}));
        EXPECT_EQ(setServerKeepAliveMarker(false), (KeepAliveMarkerResult{false, unsafe()}));
        if (std::filesystem::exists(target)) {
            EXPECT_TRUE(std::filesystem::is_empty(target));
            EXPECT_EQ(bits(target), 0755u);
        }
    }
}

TEST_F(ServerKeepAliveMarkerTest, MarkerThatIsNotAPlainFile) {
    ASSERT_TRUE(ensureSharedDirectory(folder(), sharedDirectoryBits));
    const std::string target = root_.file("precious");
    root_.write("precious", "keep me");

    // A symbolic link: never written through; disabling removes the link itself.
    std::filesystem::create_symlink(target, marker());
    EXPECT_EQ(setServerKeepAliveMarker(true),
              (KeepAliveMarkerResult{false, "keepalive marker is a symbolic link"}));
    EXPECT_EQ(root_.read("precious"), "keep me");
    EXPECT_EQ(setServerKeepAliveMarker(false), (KeepAliveMarkerResult{true, "marker removed"}));
    EXPECT_FALSE(std::filesystem::is_symlink(marker()));
    EXPECT_EQ(root_.read("precious"), "keep me");

    // A second name of another file: never truncated.
    ASSERT_EQ(::link(target.c_str(), marker().c_str()), 0);
    EXPECT_EQ(setServerKeepAliveMarker(true), (KeepAliveMarkerResult{false, "Too many links"}));
    EXPECT_EQ(root_.read("precious"), "keep me");
    std::filesystem::remove(marker());

    // A folder: both directions fail with the system's text.
    std::filesystem::create_directories(marker());
    EXPECT_EQ(setServerKeepAliveMarker(true), (KeepAliveMarkerResult{false, "Is a directory"}));
    EXPECT_EQ(setServerKeepAliveMarker(false), (KeepAliveMarkerResult{false, "Is a directory"}));
}

}  // namespace
}  // namespace kavro::test
