#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/FileSystem.h"
#include "support/TemporaryDirectory.h"

namespace kavro::test {
namespace {

TEST(FileSystemTest, AtomicWriteReplacesWholeFileWithItsMode) {
    TemporaryDirectory dir;
    ASSERT_FALSE(writeFileAtomically(dir.file("a.json"), "first version, longer", 0600));
    ASSERT_FALSE(writeFileAtomically(dir.file("a.json"), "second", 0600));
    EXPECT_EQ(dir.read("a.json"), "second");
    struct stat st {};
    ASSERT_EQ(stat(dir.file("a.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // No temporary file is left behind.
    auto listing = std::string();
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        listing += entry.path().filename().string() + ";";
    EXPECT_EQ(listing, "a.json;");
}

TEST(FileSystemTest, AtomicWriteReplacesASymbolicLinkInsteadOfWritingThroughIt) {
    TemporaryDirectory dir;
    dir.write("victim", "untouched");
    ASSERT_EQ(symlink(dir.file("victim").c_str(), dir.file("record").c_str()), 0);
    ASSERT_FALSE(writeFileAtomically(dir.file("record"), "new"));
    EXPECT_EQ(dir.read("victim"), "untouched");
    EXPECT_EQ(dir.read("record"), "new");
    struct stat st {};
    ASSERT_EQ(lstat(dir.file("record").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST(FileSystemTest, AtomicWriteIntoMissingFolderFailsWithError) {
    TemporaryDirectory dir;
    auto error = writeFileAtomically(dir.file("missing/a"), "x");
    ASSERT_TRUE(error);
    EXPECT_EQ(error->errorNumber, ENOENT);
    EXPECT_NE(error->description.find("failed errno="), std::string::npos);
}

TEST(FileSystemTest, ReadRefusesLinksFoldersAndOversizedFiles) {
    TemporaryDirectory dir;
    dir.write("plain", "hello");
    ASSERT_EQ(symlink(dir.file("plain").c_str(), dir.file("link").c_str()), 0);
    ASSERT_EQ(mkdir(dir.file("folder").c_str(), 0755), 0);
    EXPECT_EQ(readFile(dir.file("plain")).value_or("?"), "hello");
    FileError error;
    EXPECT_FALSE(readFile(dir.file("link"), 1024, &error));
    EXPECT_EQ(error.errorNumber, ELOOP);
    EXPECT_FALSE(readFile(dir.file("folder")));
    EXPECT_FALSE(readFile(dir.file("plain"), 4, &error));
    EXPECT_EQ(error.errorNumber, EFBIG);
    EXPECT_FALSE(readFile(dir.file("absent")));
}

TEST(FileSystemTest, CreateDirectoriesMakesParentsAndRejectsAFileInTheWay) {
    TemporaryDirectory dir;
    EXPECT_FALSE(createDirectories(dir.file("a/b/c")));
    EXPECT_TRUE(isDirectoryNoFollow(dir.file("a/b/c")));
    EXPECT_FALSE(createDirectories(dir.file("a/b/c")));  // already there
    dir.write("file", "x");
    EXPECT_TRUE(createDirectories(dir.file("file/sub")));
    EXPECT_TRUE(createDirectories(dir.file("file")));
}

TEST(FileSystemTest, PathTexts) {
    struct Case {
        std::string input, standardized, parent, last;
    };
    const Case cases[] = {
        {"/a/b/c.log", "/a/b/c.log", "/a/b", "c.log"},
        {"/a/./b/../c", "/a/c", "/a/./b/..", "c"},
        {"//a//b/", "/a/b", "//a//b", ""},
        {"/../x", "/x", "/..", "x"},
        {"rel/../../y", "../y", "rel/../..", "y"},
        {"/", "/", "/", ""},
        {"name", "name", ".", "name"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(standardizedPath(c.input), c.standardized) << c.input;
        EXPECT_EQ(parentPath(c.input), c.parent) << c.input;
        EXPECT_EQ(lastPathComponent(c.input), c.last) << c.input;
    }
    EXPECT_EQ(joinPath("/a/", "/b"), "/a/b");
    EXPECT_EQ(joinPath("/a", "b"), "/a/b");
}

}  // namespace
}  // namespace kavro::test
