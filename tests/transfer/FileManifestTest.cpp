// The manifest's JSON form as both ends read and write it, the failure texts
// every side shows and sends, and the cancellation token.
#include <gtest/gtest.h>

#include <thread>

#include "transfer/files/FileTransferModel.h"

namespace kavro::test {
namespace {

TEST(FileManifestTest, EncodesCompactJSONInFieldOrder) {
    FileManifestDocument document;
    document.items.push_back({"F", "/home/a/F", 0, 1, std::nullopt});
    document.items.push_back({"F/a b.txt", "/home/a/F/a b.txt", 12, 0, "/file?path=/home/a/F/a%20b.txt"});
    EXPECT_EQ(document.encodedJSON(),
              R"({"version":2,"mode":"path","items":[{"path":"F","fullPath":"/home/a/F","size":0,"dir":1},)"
              R"({"path":"F/a b.txt","fullPath":"/home/a/F/a b.txt","size":12,"dir":0,)"
              R"("url":"/file?path=/home/a/F/a%20b.txt"}]})");
    EXPECT_EQ(FileManifestDocument::decode(document.encodedJSON()), document);
}

TEST(FileManifestTest, ReaderAcceptsWhatAnyWriterMayWrite) {
    const auto document = FileManifestDocument::decode(
        R"({"items":[{"url":null,"dir":2,"size":5,"fullPath":"C:\\x","path":"x","extra":true},)"
        R"({"path":"y\/z","fullPath":"\u00e9","size":18446744073709551615,"dir":0,"url":"/f"}],)"
        R"( "mode":"path", "version":2, "more":{}})");
    ASSERT_EQ(document.items.size(), 2u);
    EXPECT_TRUE(document.items[0].isFolder());
    EXPECT_EQ(document.items[0].url, std::nullopt);
    EXPECT_EQ(document.items[0].fullPath, "C:\\x");
    EXPECT_EQ(document.items[1].path, "y/z");
    EXPECT_EQ(document.items[1].fullPath, "\xc3\xa9");
    EXPECT_EQ(document.items[1].size, 18446744073709551615u);
}

TEST(FileManifestTest, ReaderRefusals) {
    const std::vector<std::string> cases = {
        R"({"version":2,"mode":"path"})",
        R"({"version":"2","mode":"path","items":[]})",
        R"({"version":2,"mode":"path","items":[{"path":"a","fullPath":"/a","size":-1,"dir":0}]})",
        R"({"version":2,"mode":"path","items":[{"path":"a","fullPath":"/a","size":1.5,"dir":0}]})",
        R"({"version":2,"mode":"path","items":[{"path":"a","fullPath":"/a","size":1,"dir":0,"url":3}]})",
        R"({"version":2,"mode":"path","items":[{"path":"a","fullPath":"/a","size":1}]})",
        R"({"version":2,"mode":"path","items":[{"path":1,"fullPath":"/a","size":1,"dir":0}]})",
        R"({"version":2,"mode":"path","items":[{"path":"a","fullPath":"/a","size":18446744073709551616,"dir":0}]})",
        R"([1,2])",
        R"({"version":2,)",
        R"({"version":2,"mode":"path","items":{}})",
        R"({"version":2,"mode":"path","items":[[]]})",
        R"({"version":2,"mode":{"x":1},"items":[]})",
        R"({"version":2,"mode":"path","items":[]} [])",
    };
    for (const auto& json : cases) {
        try {
            FileManifestDocument::decode(json);
            ADD_FAILURE() << json << " decoded";
        } catch (const FileTransferFailure& failure) {
            EXPECT_EQ(failure.kind(), FileTransferFailure::Kind::invalidManifest) << json;
            EXPECT_EQ(failure.description().rfind("Invalid file manifest: ", 0), 0u) << json;
        }
    }
}

// A document is the whole text: a NUL byte (which JSON never holds) refuses it wherever it
// stands, also after a complete document and in a later piece; only white space may follow.
TEST(FileManifestTest, NothingButWhiteSpaceAfterTheDocument) {
    const std::string document =
        R"({"version":2,"mode":"path","items":[{"path":"a","fullPath":"/a","size":1,"dir":0}]})";
    const std::string nul(1, '\0');
    struct Case {
        std::string name;
        std::string text;
        std::string detail;  // empty: the document is read
    };
    const std::vector<Case> cases = {
        {"NUL and garbage", document + nul + "\xff\xff{]", "NUL byte at offset 83"},
        {"NUL last", document + nul, "NUL byte at offset 83"},
        {"blanks, then NUL", document + " \r\n" + nul, "NUL byte at offset 86"},
        {"NUL inside a text", R"({"version":2,"mode":"pa)" + nul + R"(th","items":[]})",
         "NUL byte at offset 23"},
        {"a second document", document + "{}", "*"},
        {"blanks", document + " \t\r\n", ""},
    };
    for (const auto& c : cases) {
        for (const size_t pieceSize : {c.text.size(), size_t{1}, size_t{40}}) {
            size_t at = 0;
            const auto pieces = [&]() -> std::string_view {
                const std::string_view piece = std::string_view(c.text).substr(at, pieceSize);
                at += piece.size();
                return piece;
            };
            try {
                EXPECT_EQ(FileManifestDocument::decode(pieces).items.size(), 1u) << c.name;
                EXPECT_EQ(c.detail, "") << c.name << " decoded";
            } catch (const FileTransferFailure& failure) {
                EXPECT_EQ(failure.kind(), FileTransferFailure::Kind::invalidManifest) << c.name;
                if (c.detail != "*") EXPECT_EQ(failure.detail(), c.detail) << c.name << " in " << pieceSize;
                EXPECT_NE(c.detail, "") << c.name << ": " << failure.description();
            }
        }
    }
}

std::string manifestOf(size_t entries) {
    std::string json = R"({"version":2,"mode":"path","items":[)";
    for (size_t i = 0; i < entries; ++i) {
        if (i) json += ',';
        json += R"({"path":"d)" + std::to_string(i) + R"(","fullPath":"/d","size":0,"dir":1})";
    }
    return json + "]}";
}

// Limits hold while the text is read, before anything is built from it.
TEST(FileManifestTest, ReaderLimits) {
    struct Case {
        std::string name;
        std::string json;
        size_t maxEntries;
        std::string detail;
    };
    const std::string longText(FileManifestDocument::tokenLimitBytes + 1, 'a');
    const std::vector<Case> cases = {
        {"beyond the given count", manifestOf(4), 3, "more than 3 items"},
        {"beyond the sender's limit", manifestOf(250000), FileManifestDocument::entryLimit,
         "more than 200000 items"},
        {"a text too long", R"({"version":2,"mode":"path","items":[],"x":")" + longText + "\"}", 10,
         "value too long"},
        {"a run of blanks", "{" + std::string(FileManifestDocument::tokenLimitBytes + 1, ' ') + "}", 10,
         "value too long"},
    };
    for (const auto& c : cases) {
        try {
            FileManifestDocument::decode(c.json, c.maxEntries);
            ADD_FAILURE() << c.name << " decoded";
        } catch (const FileTransferFailure& failure) {
            EXPECT_EQ(failure, FileTransferFailure::invalidManifest(c.detail)) << c.name;
        }
    }
    EXPECT_EQ(FileManifestDocument::decode(manifestOf(3), 3).items.size(), 3u);
    EXPECT_EQ(
        FileManifestDocument::decode(R"({"version":2,"mode":"path","items":[],"x":")" +
                                     std::string(FileManifestDocument::tokenLimitBytes - 2, 'a') + "\"}")
            .items.size(),
        0u)
        << "a text at the limit is read";
}

TEST(FileManifestTest, FailureTexts) {
    struct Case {
        FileTransferFailure failure;
        std::string description;
    };
    const std::vector<Case> cases = {
        {FileTransferFailure::manifestBuildFailed("too many manifest entries"),
         "Manifest build failed: too many manifest entries"},
        {FileTransferFailure::serverUnavailable("inet_pton failed"),
         "HTTP file server is unavailable: inet_pton failed"},
        {FileTransferFailure::invalidManifest("item count 3 != offer 4"),
         "Invalid file manifest: item count 3 != offer 4"},
        {FileTransferFailure::unsafeRelativePath("../x"), "Unsafe relative path: ../x"},
        {FileTransferFailure::downloadFailed("HTTP 404 for /f"), "File download failed: HTTP 404 for /f"},
        {FileTransferFailure::busy(), "Another file transfer is already active."},
        {FileTransferFailure::invalidOffer(), "The remote file offer is invalid."},
        {FileTransferFailure::cancelled(), "File transfer cancelled."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.failure.description(), c.description);
        EXPECT_STREQ(c.failure.what(), c.description.c_str());
    }
    EXPECT_EQ(FileTransferFailure::invalidManifest("a"), FileTransferFailure::invalidManifest("a"));
    EXPECT_FALSE(FileTransferFailure::invalidManifest("a") == FileTransferFailure::downloadFailed("a"));
}

TEST(FileManifestTest, CancelledTokenStaysCancelledOnEveryThread) {
    FileTransferCancellationToken token;
    EXPECT_FALSE(token.isCancelled());
    std::thread([&] { token.cancel(); }).join();
    bool seen = false;
    std::thread([&] { seen = token.isCancelled(); }).join();
    EXPECT_TRUE(seen);
    EXPECT_TRUE(token.isCancelled());
}

}  // namespace
}  // namespace kavro::test
