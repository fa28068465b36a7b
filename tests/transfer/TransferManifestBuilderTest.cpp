// Manifests built from real folders: order, unique names, addresses, what a
// walk leaves out, and the limits.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/LogCapture.h"
#include "support/TemporaryDirectory.h"
#include "transfer/files/TransferManifestBuilder.h"

namespace kavro::test {
namespace {

std::vector<std::string> paths(const BuiltTransferManifest& built) {
    std::vector<std::string> out;
    for (const auto& item : built.document.items) out.push_back(item.path + (item.isFolder() ? "/" : ""));
    return out;
}

TEST(TransferManifestBuilderTest, FolderComesBeforeItsContentsInNameOrder) {
    TemporaryDirectory dir;
    dir.write("F/x/y.txt", "yy");
    dir.write("F/a.txt", "a");
    dir.write("F/file10", "1234567890");
    dir.write("F/file2", "12");
    const auto built = buildTransferManifest({dir.file("F")});
    EXPECT_EQ(paths(built),
              (std::vector<std::string>{"F/", "F/a.txt", "F/file2", "F/file10", "F/x/", "F/x/y.txt"}));
    EXPECT_EQ(built.totalBytes, 15u);
    EXPECT_EQ(built.displayName, "F");
    EXPECT_EQ(built.document.version, 2);
    EXPECT_EQ(built.document.mode, "path");
    const auto& folder = built.document.items[0];
    EXPECT_EQ(folder.size, 0u);
    EXPECT_EQ(folder.url, std::nullopt);
    EXPECT_EQ(folder.fullPath, dir.file("F"));
    const auto& file = built.document.items[1];
    EXPECT_EQ(file.url, "/file?path=" + dir.file("F/a.txt"));
    EXPECT_EQ(built.files.at(dir.file("F/a.txt")), dir.file("F/a.txt"));
    EXPECT_EQ(built.files.size(), 4u);
}

TEST(TransferManifestBuilderTest, UniqueTopLevelNames) {
    TemporaryDirectory dir;
    for (const auto& name : {"a/report.pdf", "b/report.pdf", "a/archive.tar.gz", "b/archive.tar.gz",
                             "a/README", "b/README", "a/Photos/p", "b/Photos/p"}) {
        dir.write(name, "x");
    }
    const auto built = buildTransferManifest({dir.file("a/report.pdf"), dir.file("b/report.pdf"),
                                              dir.file("a/archive.tar.gz"), dir.file("b/archive.tar.gz"),
                                              dir.file("a/README"), dir.file("b/README"),
                                              dir.file("a/Photos"), dir.file("b/Photos")});
    EXPECT_EQ(paths(built), (std::vector<std::string>{"report.pdf", "report (2).pdf", "archive.tar.gz",
                                                      "archive.tar (2).gz", "README", "README (2)", "Photos/",
                                                      "Photos/p", "Photos (2)/", "Photos (2)/p"}));
    std::set<std::string> used{"x.txt"};
    for (int n = 2; n <= 9999; ++n) used.insert("x (" + std::to_string(n) + ").txt");
    const std::string fallback = makeUniqueTopLevelName("x.txt", false, used);
    EXPECT_EQ(fallback.size(), 2 + 36u);
    EXPECT_EQ(fallback.rfind("x-", 0), 0u);
}

TEST(TransferManifestBuilderTest, AddressesKeepOnlyUnreservedASCII) {
    EXPECT_EQ(percentEncodedPath("/Users/a/My File #1.txt"), "/Users/a/My%20File%20%231.txt");
    EXPECT_EQ(percentEncodedPath("/a/\xc3\xa9-_.~?&=%"), "/a/%C3%A9-_.~%3F%26%3D%25");
}

TEST(TransferManifestBuilderTest, WalkSkipsLinksAndSpecialFiles) {
    TemporaryDirectory dir;
    dir.write("F/keep.txt", "k");
    dir.write("outside.txt", "secret");
    ASSERT_EQ(::symlink(dir.file("outside.txt").c_str(), dir.file("F/link.txt").c_str()), 0);
    ASSERT_EQ(::symlink(dir.path().c_str(), dir.file("F/linkdir").c_str()), 0);
    ASSERT_EQ(::mkfifo(dir.file("F/pipe").c_str(), 0644), 0);
    LogCapture log;
    const auto built = buildTransferManifest({dir.file("F")});
    EXPECT_EQ(paths(built), (std::vector<std::string>{"F/", "F/keep.txt"}));
    EXPECT_EQ(log.count("skip symbolic link path=" + dir.file("F/link")), 2u);
    EXPECT_TRUE(log.contains("skip non-regular path=" + dir.file("F/pipe") + " type=fifo"));
}

TEST(TransferManifestBuilderTest, LinkedSourceIsTakenForWhatItPointsTo) {
    TemporaryDirectory dir;
    dir.write("real/inner.txt", "abc");
    dir.write("target.bin", "0123456789");
    ASSERT_EQ(::symlink(dir.file("real").c_str(), dir.file("linked").c_str()), 0);
    ASSERT_EQ(::symlink(dir.file("target.bin").c_str(), dir.file("file-link").c_str()), 0);
    const auto built = buildTransferManifest({dir.file("linked"), dir.file("file-link")});
    EXPECT_EQ(paths(built), (std::vector<std::string>{"linked/", "linked/inner.txt", "file-link"}));
    EXPECT_EQ(built.document.items[2].size, 10u);
    EXPECT_EQ(built.files.at(dir.file("file-link")), dir.file("target.bin"));
}

TEST(TransferManifestBuilderTest, EmptyMissingAndRefusedSources) {
    TemporaryDirectory dir;
    ASSERT_EQ(::mkdir(dir.file("empty").c_str(), 0755), 0);
    const auto empty = buildTransferManifest({"file://" + dir.file("empty")});
    EXPECT_EQ(paths(empty), (std::vector<std::string>{"empty/"}));
    EXPECT_EQ(empty.totalBytes, 0u);

    struct Case {
        std::vector<std::string> sources;
        std::string description;
    };
    const std::vector<Case> cases = {
        {{}, "Manifest build failed: empty source list"},
        {{"relative/x", "http://10.0.0.1/x"}, "Manifest build failed: empty source list"},
        {{dir.file("missing1"), dir.file("missing2")}, "Manifest build failed: no readable files or folders"},
    };
    for (const auto& c : cases) {
        try {
            buildTransferManifest(c.sources);
            ADD_FAILURE() << c.description;
        } catch (const FileTransferFailure& failure) {
            EXPECT_EQ(failure.description(), c.description);
        }
    }
    dir.write("there.txt", "t");
    const auto named = buildTransferManifest({dir.file("missing"), dir.file("there.txt")});
    EXPECT_EQ(named.displayName, "missing");
    EXPECT_EQ(paths(named), (std::vector<std::string>{"there.txt"}));
}

TEST(TransferManifestBuilderTest, WalkStopsAtTheEntryLimit) {
    TemporaryDirectory dir;
    const std::string folder = dir.file("many");
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    for (size_t i = 0; i < FileManifestDocument::entryLimit; ++i) {
        const std::string path = folder + "/" + std::to_string(i);
        const int fd = ::creat(path.c_str(), 0644);
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    try {
        buildTransferManifest({folder});
        ADD_FAILURE() << "built";
    } catch (const FileTransferFailure& failure) {
        EXPECT_EQ(failure.description(), "Manifest build failed: too many manifest entries");
    }
}

}  // namespace
}  // namespace kavro::test
