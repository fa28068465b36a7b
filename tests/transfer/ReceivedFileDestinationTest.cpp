// Where received files go on this desktop: the XDG desktop folder, else
// ~/Desktop, else the home folder.
#include <gtest/gtest.h>

#include "support/TemporaryDirectory.h"
#include "transfer/files/ReceivedFileDestination.h"

namespace kavro::test {
namespace {

TEST(ReceivedFileDestinationTest, DesktopFolderChoice) {
    struct Case {
        std::string name;
        std::string userDirs;  // empty: no file
        std::string expected;  // relative to the home folder
    };
    const std::vector<Case> cases = {
        {"no user-dirs file", "", "Desktop"},
        {"home relative",
         "# comment\nXDG_DOCUMENTS_DIR=\"$HOME/Docs\"\nXDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n",
         "Schreibtisch"},
        {"last line wins", "XDG_DESKTOP_DIR=\"$HOME/a\"\nXDG_DESKTOP_DIR=\"$HOME/b\"\n", "b"},
        {"unquoted value ignored", "XDG_DESKTOP_DIR=$HOME/x\n", "Desktop"},
        {"relative value ignored", "XDG_DESKTOP_DIR=\"x\"\n", "Desktop"},
        {"desktop is home", "XDG_DESKTOP_DIR=\"$HOME/\"\n", ""},
    };
    for (const auto& c : cases) {
        TemporaryDirectory home;
        if (!c.userDirs.empty()) home.write(".config/user-dirs.dirs", c.userDirs);
        const std::string folder = incomingFilesFolder(home.path(), home.file(".config"));
        EXPECT_EQ(folder, c.expected.empty() ? home.path() : home.file(c.expected)) << c.name;
        EXPECT_TRUE(isWritableDirectory(folder)) << c.name;
    }

    TemporaryDirectory home;
    home.write(".config/user-dirs.dirs", "XDG_DESKTOP_DIR=\"" + home.file("blocked/desk") + "\"\n");
    home.write("blocked", "a file where a folder would have to be");
    EXPECT_EQ(incomingFilesFolder(home.path(), home.file(".config")), home.file("Desktop"));
    home.write("Desktop2", "");
    TemporaryDirectory bare;
    bare.write("Desktop", "a file named Desktop");
    EXPECT_EQ(incomingFilesFolder(bare.path(), bare.file(".config")), bare.path());
}

}  // namespace
}  // namespace kavro::test
