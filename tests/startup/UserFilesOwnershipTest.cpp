// Root writing into a user's folders: the user may swap any name there at any
// moment. Here the swap comes exactly when an owner is changed by name (this
// executable stands in for the C library's calls that do so): a name
// replaced by a second name of a root file must not hand that file over.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <functional>

#include "base/FileSystem.h"
#include "startup/StartupFolder.h"
#include "support/TemporaryDirectory.h"

namespace {

std::function<void(int folderFd, const char* name)> beforeOwnerChangeByName;

int ownerChangeByName(int folderFd, const char* name, uid_t uid, gid_t gid, int flags) {
    if (beforeOwnerChangeByName) beforeOwnerChangeByName(folderFd, name);
    return static_cast<int>(::syscall(SYS_fchownat, folderFd, name, uid, gid, flags));
}

}  // namespace

extern "C" int fchownat(int folderFd, const char* name, uid_t uid, gid_t gid, int flags) {
    return ownerChangeByName(folderFd, name, uid, gid, flags);
}
extern "C" int chown(const char* path, uid_t uid, gid_t gid) {
    return ownerChangeByName(AT_FDCWD, path, uid, gid, 0);
}
extern "C" int lchown(const char* path, uid_t uid, gid_t gid) {
    return ownerChangeByName(AT_FDCWD, path, uid, gid, AT_SYMLINK_NOFOLLOW);
}

namespace kavro::test {
namespace {

constexpr uint32_t userID = 4242;

uint32_t ownerOf(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_uid : UINT32_MAX;
}

TEST(UserFilesOwnershipTest, RootHandsItsFilesAndFoldersOverWithoutNamingThem) {
    if (::geteuid() != 0) GTEST_SKIP() << "handing files over needs root";
    TemporaryDirectory dir;
    const std::string home = dir.file("home");
    ASSERT_FALSE(createDirectories(home));
    ASSERT_EQ(::syscall(SYS_fchownat, AT_FDCWD, home.c_str(), userID, userID, 0), 0);
    const std::string victim = dir.file("root-only");
    dir.write("root-only", "secret");
    ::chmod(victim.c_str(), 0600);
    beforeOwnerChangeByName = [&victim](int folderFd, const char* name) {
        ::unlinkat(folderFd, name, 0);
        ::linkat(AT_FDCWD, victim.c_str(), folderFd, name, 0);
    };

    StartupUserConfiguration configuration;
    configuration.homeDirectory = home;
    configuration.uid = userID;
    configuration.gid = userID;
    const auto unitFailure =
        writeUserFiles(configuration, ".config/systemd/user", {{"kavro.service", "unit"}});
    const auto markerFailure = StartupFolder::writeFile(configuration, "boot-ports.released", "time=0\n");
    beforeOwnerChangeByName = nullptr;

    EXPECT_EQ(ownerOf(victim), 0u);
    ASSERT_FALSE(unitFailure) << unitFailure->description;
    ASSERT_FALSE(markerFailure) << markerFailure->description;
    for (const char* made :
         {".config", ".config/systemd", ".config/systemd/user", ".config/systemd/user/kavro.service",
          ".local/share/Kavro/Startup", ".local/share/Kavro/Startup/boot-ports.released"}) {
        EXPECT_EQ(ownerOf(home + "/" + made), userID) << made;
    }
    EXPECT_EQ(dir.read("home/.config/systemd/user/kavro.service"), "unit");
}

}  // namespace
}  // namespace kavro::test
