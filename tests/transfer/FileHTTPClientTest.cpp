// The receiving client against a scripted loopback server: addresses, the
// response forms it reads, where items land (and where they never land), the
// conflict policy, and what an interrupted or cancelled pull leaves behind.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "ScriptedHTTPServer.h"
#include "base/ProcessRunner.h"
#include "support/TemporaryDirectory.h"
#include "transfer/files/FileHTTPClient.h"
#include "transfer/files/HTTPMessage.h"

namespace kavro::test {
namespace {

namespace fs = std::filesystem;

std::string head(const std::string& status, const std::string& lines) {
    return "HTTP/1.1 " + status + "\r\n" + lines + "\r\n";
}

template <typename Body>
FileTransferFailure failureOf(Body body) {
    try {
        body();
    } catch (const FileTransferFailure& failure) {
        return failure;
    }
    ADD_FAILURE() << "no failure";
    return FileTransferFailure::invalidOffer();
}

// Every entry below a folder, "name" for files and "name/" for folders, sorted.
std::vector<std::string> listing(const std::string& root) {
    std::vector<std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        std::string relative = entry.path().string().substr(root.size() + 1);
        if (entry.is_symlink())
            relative += "@";
        else if (entry.is_directory())
            relative += "/";
        out.push_back(relative);
    }
    std::sort(out.begin(), out.end());
    return out;
}

class FileHTTPClientTest : public testing::Test {
  protected:
    std::string url(const std::string& target) const {
        return "http://127.0.0.1:" + std::to_string(server.port()) + target;
    }
    HTTPEndpoint endpoint() const { return {"127.0.0.1", server.port()}; }

    FileHTTPClient::DownloadContext context(FileConflictPolicy policy = FileConflictPolicy::rename) const {
        FileHTTPClient::DownloadContext c;
        c.localIPAddress = "127.0.0.1";
        c.targetDirectory = destination.path();
        c.conflictPolicy = policy;
        c.cancellation = token;
        c.server = endpoint();
        return c;
    }

    // A file entry served at /f/<n> with this content.
    FileManifestEntry file(const std::string& path, const std::string& content) {
        const std::string target = "/f/" + std::to_string(++served);
        server.answerOK(target, content, "application/octet-stream");
        return {path, "/remote/" + path, content.size(), 0, target};
    }
    static FileManifestEntry folder(const std::string& path) {
        return {path, "/remote/" + path, 0, 1, std::nullopt};
    }

    std::string pull(const std::vector<FileManifestEntry>& items,
                     FileConflictPolicy policy = FileConflictPolicy::rename) {
        FileManifestDocument manifest;
        manifest.items = items;
        return client.download(manifest, url("/manifest?transfer=1"), context(policy), progressSink());
    }
    FileHTTPClient::ProgressSink progressSink() {
        return [this](const std::string& path, uint64_t done, uint64_t expected, uint32_t index,
                      uint32_t count) {
            progress.push_back(path + " " + std::to_string(done) + "/" + std::to_string(expected) + " " +
                               std::to_string(index) + "/" + std::to_string(count));
            return true;
        };
    }
    size_t fileRequests() const {
        size_t count = 0;
        for (const auto& target : server.requests()) count += target.rfind("/f/", 0) == 0;
        return count;
    }

    ScriptedHTTPServer server;
    TemporaryDirectory destination;
    TemporaryDirectory elsewhere;
    std::shared_ptr<FileTransferCancellationToken> token = std::make_shared<FileTransferCancellationToken>();
    FileHTTPClient client;
    std::vector<std::string> progress;
    int served = 0;
};

TEST(HTTPAddressTest, ParsesOnlyPlainHTTPAddresses) {
    struct Case {
        std::string text;
        std::optional<HTTPAddress> address;
    };
    const std::vector<Case> cases = {
        {"HTTP://10.0.0.2:8080/manifest?transfer=3", HTTPAddress{"10.0.0.2", 8080, "/manifest?transfer=3"}},
        {"http://10.0.0.2:1", HTTPAddress{"10.0.0.2", 1, "/"}},
        {"http://10.0.0.2:80?x=1#frag", HTTPAddress{"10.0.0.2", 80, "/?x=1"}},
        {"http://10.0.0.2:80/a%20b#x", HTTPAddress{"10.0.0.2", 80, "/a%20b"}},
        {"https://10.0.0.2:443/", std::nullopt},
        {"http://10.0.0.2/manifest", std::nullopt},
        {"http://10.0.0.2:0/", std::nullopt},
        {"http://10.0.0.2:65536/", std::nullopt},
        {"http://10.0.0.2:+80/", std::nullopt},
        {"http://user@10.0.0.2:80/", std::nullopt},
        {"http://:80/", std::nullopt},
        {"http://10.0.0.2:80/a b", std::nullopt},
        {"http://10.0.0.2:80/a\r\nHost: evil", std::nullopt},
        {"http://10.0.0.2:80/\xc3\xa9", std::nullopt},
        {"10.0.0.2:80/", std::nullopt},
    };
    for (const auto& c : cases) {
        if (c.address) {
            EXPECT_EQ(parseHTTPAddress(c.text), *c.address) << c.text;
        } else {
            EXPECT_EQ(failureOf([&] { parseHTTPAddress(c.text); }), FileTransferFailure::invalidOffer())
                << c.text;
        }
    }
    const HTTPEndpoint peer{"10.0.0.2", 8080};
    EXPECT_NO_THROW(parseAddressOnServer("http://10.0.0.2:8080/x", peer));
    for (const auto& other :
         {"http://10.0.0.3:8080/x", "http://10.0.0.2:8081/x", "http://127.0.0.1:8080/x"}) {
        EXPECT_EQ(failureOf([&] { parseAddressOnServer(other, peer); }), FileTransferFailure::invalidOffer())
            << other;
    }
}

TEST(HTTPAddressTest, RelativePathSafety) {
    const std::vector<std::pair<std::string, std::vector<std::string>>> safe = {
        {"a", {"a"}},
        {"a/b c/d.txt", {"a", "b c", "d.txt"}},
        {"a\\b", {"a", "b"}},
        {"..a/b..", {"..a", "b.."}},
    };
    for (const auto& [path, components] : safe) EXPECT_EQ(safeRelativeComponents(path), components) << path;
    const std::vector<std::string> refused = {
        "",      "/etc/passwd", "\\etc", "../x", "a/../../x", "a\\..\\..\\x",         ".",
        "a/./b", "C:x",         "a/b:c", "a//b", "a/",        std::string("a\0b", 3), "a\nb",
        "a\x7f", "\x1b[31m",
    };
    for (const auto& path : refused) {
        EXPECT_EQ(failureOf([&] { safeRelativeComponents(path); }),
                  FileTransferFailure::unsafeRelativePath(path))
            << path;
    }
}

TEST_F(FileHTTPClientTest, ReadsResponseHeadsInEveryForm) {
    struct Case {
        std::string name;
        ScriptedHTTPServer::Answer answer;
        std::string failure;  // empty: the manifest is read
    };
    const std::string json =
        R"({"version":2,"mode":"path","items":[{"path":"a","fullPath":"/a","size":1,"dir":0}]})";
    const std::string length = std::to_string(json.size());
    const std::vector<Case> cases = {
        {"byte by byte", {head("200 OK", "Content-Length: " + length + "\r\n") + json, true}, ""},
        {"length with spaces", {head("200 OK", "content-LENGTH:   " + length + " \r\n") + json}, ""},
        {"no length: the bytes that came with the head", {head("200 OK", "") + json}, ""},
        {"404", {head("404 Not Found", "Content-Length: 0\r\n")}, "File download failed: HTTP 404 for /m"},
        {"one-word status", {head("HTTP/1.1", "")}, "File download failed: HTTP 0 for /m"},
        {"head cut short", {"HTTP/1.1 200 OK\r\nContent-"}, "File download failed: header connection closed"},
        {"head too large",
         {"HTTP/1.1 200 OK\r\nX: " + std::string(131072, 'x')},
         "File download failed: HTTP header too large"},
        {"head not UTF-8", {head("200 \xff", "")}, "File download failed: invalid HTTP header"},
        {"more than its length",
         {head("200 OK", "Content-Length: 3\r\n") + json},
         "File download failed: manifest size mismatch"},
        {"declared too large",
         {head("200 OK", "Content-Length: 33554433\r\n")},
         "File download failed: manifest too large"},
        {"cut short",
         {head("200 OK", "Content-Length: 99999\r\n") + json},
         "File download failed: manifest connection closed"},
        {"space before colon", {head("200 OK", "Content-Length : 5\r\n") + json}, ""},
        {"not JSON", {head("200 OK", "Content-Length: 2\r\n") + "{]"}, "Invalid file manifest: "},
        {"NUL and more after the document",
         {head("200 OK", "Content-Length: " + std::to_string(json.size() + 3) + "\r\n") + json +
          std::string("\0\xff\xff", 3)},
         "Invalid file manifest: NUL byte at offset " + length},
        {"no items",
         {head("200 OK", "") + R"({"version":2,"mode":"path","items":[]})"},
         "Invalid file manifest: mode/items"},
        {"other mode",
         {head("200 OK", "") + R"({"version":2,"mode":"url","items":[]})"},
         "Invalid file manifest: mode/items"},
    };
    for (const auto& c : cases) {
        server.answer("/m", c.answer);
        try {
            const auto manifest = client.fetchManifest(url("/m"), "127.0.0.1", *token, endpoint());
            EXPECT_EQ(c.failure, "") << c.name;
            EXPECT_EQ(manifest.items.size(), 1u) << c.name;
        } catch (const FileTransferFailure& failure) {
            EXPECT_NE(c.failure, "") << c.name << ": " << failure.description();
            EXPECT_EQ(failure.description().rfind(c.failure, 0), 0u)
                << c.name << ": " << failure.description();
        }
    }
}

TEST_F(FileHTTPClientTest, ManifestOnlyFromTheOfferingServer) {
    server.answerOK("/m", "{}");
    const HTTPEndpoint otherPort{"127.0.0.1", static_cast<uint16_t>(server.port() + 1)};
    EXPECT_EQ(failureOf([&] { client.fetchManifest(url("/m"), "127.0.0.1", *token, otherPort); }),
              FileTransferFailure::invalidOffer());
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(FileHTTPClientTest, PullsFoldersAndFilesWithProgress) {
    const auto target = pull({folder("F"), file("F/a.txt", "hello"), folder("F/x"), file("F/x/y.bin", ""),
                              file("top.txt", "0123456789")});
    EXPECT_EQ(target, destination.path());
    EXPECT_EQ(listing(destination.path()),
              (std::vector<std::string>{"F/", "F/a.txt", "F/x/", "F/x/y.bin", "top.txt"}));
    EXPECT_EQ(destination.read("F/a.txt"), "hello");
    EXPECT_EQ(destination.read("top.txt"), "0123456789");
    EXPECT_EQ(progress,
              (std::vector<std::string>{"F 0/0 1/5", "F/a.txt 5/5 2/5", "F/x 0/0 3/5", "top.txt 10/10 5/5"}));
}

TEST_F(FileHTTPClientTest, BodyFormsAndShortFiles) {
    server.answer("/open", {head("200 OK", "") + "until close"});
    pull({{"open.txt", "/r/open.txt", 11, 0, "/open"}});
    EXPECT_EQ(destination.read("open.txt"), "until close");

    struct Case {
        std::string name;
        std::string answer;
        uint64_t size;
        std::string failure;
    };
    const std::vector<Case> cases = {
        {"ends after 6 of 10", head("200 OK", "Content-Length: 10\r\n") + "123456", 10,
         "File download failed: file size 6 != 10"},
        {"longer than its length", head("200 OK", "") + "0123456789AB", 10,
         "File download failed: file size 12 != 10"},
        {"other length", head("200 OK", "Content-Length: 4\r\n") + "1234", 10,
         "File download failed: content length 4 != expected 10"},
        {"declared empty, runs on", head("200 OK", "") + "until close", 0,
         "File download failed: file size 11 != 0"},
        {"declared empty, a length", head("200 OK", "Content-Length: 3\r\n") + "abc", 0,
         "File download failed: content length 3 != expected 0"},
        {"409", head("409 Conflict", "Content-Length: 19\r\n") + "source file changed", 10,
         "File download failed: HTTP 409 for /short"},
    };
    for (const auto& c : cases) {
        server.answer("/short", {c.answer});
        const auto failure = failureOf([&] { pull({{"short.txt", "/r/short.txt", c.size, 0, "/short"}}); });
        EXPECT_EQ(failure.description(), c.failure) << c.name;
        EXPECT_EQ(listing(destination.path()), (std::vector<std::string>{"open.txt"})) << c.name;
    }
}

// A server that answers every request with a body that never ends (until the
// client goes away, or 256 MiB).
class EndlessBodyServer {
  public:
    EndlessBodyServer() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(listener_, 4) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            ADD_FAILURE() << "listener";
        }
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] {
            while (true) {
                const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (client < 0) return;
                char request[4096];
                (void)::recv(client, request, sizeof request, 0);
                const std::string chunk = "HTTP/1.1 200 OK\r\n\r\n" + std::string(65536, 'x');
                for (size_t sent = 0; sent < (256u << 20);) {
                    const ssize_t n = ::send(client, chunk.data(), chunk.size(), MSG_NOSIGNAL);
                    if (n <= 0) break;
                    sent += static_cast<size_t>(n);
                }
                ::close(client);
            }
        });
    }
    ~EndlessBodyServer() {
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
    }
    uint16_t port() const { return port_; }

  private:
    int listener_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
};

TEST_F(FileHTTPClientTest, AnEndlessBodyWritesNothingPastTheDeclaredSize) {
    EndlessBodyServer endless;
    for (const uint64_t size : {uint64_t{0}, uint64_t{100000}}) {
        SCOPED_TRACE(size);
        FileManifestDocument manifest;
        manifest.items = {{"endless.bin", "/r/endless.bin", size, 0, "/endless"}};
        auto c = context();
        c.server = {"127.0.0.1", endless.port()};
        uint64_t largest = 0;
        const auto sink = [&](const std::string&, uint64_t done, uint64_t, uint32_t, uint32_t) {
            struct stat status {};
            if (::stat(destination.file("endless.bin.kavro_part").c_str(), &status) == 0)
                largest = std::max<uint64_t>(largest, static_cast<uint64_t>(status.st_size));
            largest = std::max(largest, done);
            return true;
        };
        const auto failure = failureOf([&] {
            client.download(manifest, "http://127.0.0.1:" + std::to_string(endless.port()) + "/m", c, sink);
        });
        EXPECT_EQ(failure.kind(), FileTransferFailure::Kind::downloadFailed) << failure.description();
        EXPECT_LE(largest, size);
        EXPECT_TRUE(listing(destination.path()).empty())
            << testing::PrintToString(listing(destination.path()));
    }
}

// Nothing is made when the destination cannot hold the offer: a small file
// system of its own stands in for a full disk.
TEST_F(FileHTTPClientTest, NotEnoughFreeSpaceIsRefusedBeforeAnythingIsMade) {
    TemporaryDirectory mountPoint;
    if (::getuid() != 0 ||
        !runProcess({"mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", mountPoint.path()}).succeeded()) {
        GTEST_SKIP() << "cannot mount a small tmpfs here";
    }
    struct Unmount {
        std::string path;
        ~Unmount() { runProcess({"umount", path}); }
    } unmount{mountPoint.path()};
    FileManifestDocument manifest;
    manifest.items = {folder("F"), file("F/big.bin", std::string(2 << 20, 'b'))};
    auto c = context();
    c.targetDirectory = mountPoint.file("Desktop");
    const auto failure = failureOf([&] { client.download(manifest, url("/manifest?transfer=1"), c, {}); });
    EXPECT_EQ(failure.kind(), FileTransferFailure::Kind::downloadFailed);
    EXPECT_EQ(failure.description().rfind("File download failed: not enough free space in " +
                                              c.targetDirectory + ": 2097152 bytes needed, ",
                                          0),
              0u)
        << failure.description();
    EXPECT_EQ(fileRequests(), 0u);
    EXPECT_TRUE(listing(c.targetDirectory).empty());
}

TEST_F(FileHTTPClientTest, UnsafeItemsFailBeforeAnyPull) {
    for (const std::string path :
         {"../escape.txt", "a/..\\..\\escape.txt", "/etc/escape", "C:/x", "a//b", "./a"}) {
        const auto failure = failureOf([&] { pull({file("ok.txt", "x"), file(path, "evil")}); });
        EXPECT_EQ(failure, FileTransferFailure::unsafeRelativePath(path));
    }
    EXPECT_EQ(fileRequests(), 0u);
    EXPECT_TRUE(listing(destination.path()).empty());
    EXPECT_TRUE(listing(elsewhere.path()).empty());
}

TEST_F(FileHTTPClientTest, FileAddressesOnlyOnTheOfferingServer) {
    const std::vector<std::string> addresses = {"http://127.0.0.2:" + std::to_string(server.port()) + "/f/1",
                                                "http://127.0.0.1:1/f/1", "/f/1 HTTP/1.1\r\nX: y"};
    for (const auto& address : addresses) {
        const auto failure = failureOf([&] { pull({{"a.txt", "/r/a", 1, 0, address}}); });
        EXPECT_EQ(failure,
                  FileTransferFailure::invalidManifest("file item URL not on the offering peer: a.txt"));
    }
    const auto missing = failureOf([&] { pull({{"b.txt", "/r/b", 1, 0, std::nullopt}}); });
    EXPECT_EQ(missing, FileTransferFailure::invalidManifest("file item missing URL: b.txt"));
    EXPECT_EQ(fileRequests(), 0u);
    server.answerOK("/abs", "absolute");
    pull({{"abs.txt", "/r/abs", 8, 0, url("/abs")}, {"rel.txt", "/r/rel", 8, 0, "abs"}});
    EXPECT_EQ(destination.read("abs.txt"), "absolute");
    EXPECT_EQ(destination.read("rel.txt"), "absolute");
}

TEST_F(FileHTTPClientTest, LinksInTheDestinationAreNeverFollowed) {
    // Links the local user has under the names the peer offers.
    ASSERT_EQ(::symlink(elsewhere.path().c_str(), destination.file("Photos").c_str()), 0);
    ASSERT_EQ(::symlink(elsewhere.file("target.txt").c_str(), destination.file("note.txt").c_str()), 0);
    ASSERT_EQ(::symlink(elsewhere.file("part.txt").c_str(), destination.file("p.txt.kavro_part").c_str()), 0);
    for (const auto policy : {FileConflictPolicy::overwrite, FileConflictPolicy::rename}) {
        pull(
            {folder("Photos"), file("Photos/a.jpg", "jpeg"), file("note.txt", "note"), file("p.txt", "part")},
            policy);
    }
    EXPECT_TRUE(listing(elsewhere.path()).empty());
    EXPECT_EQ(listing(destination.path()),
              (std::vector<std::string>{"Photos (1)/", "Photos (1)/a.jpg", "Photos (2)/", "Photos (2)/a.jpg",
                                        "Photos@", "note (1).txt", "note (2).txt", "note.txt@", "p (1).txt",
                                        "p.txt"}));

    // A link inside a folder that is reused under the overwrite policy.
    TemporaryDirectory second;
    ASSERT_EQ(::mkdir(second.file("Docs").c_str(), 0755), 0);
    ASSERT_EQ(::symlink(elsewhere.path().c_str(), second.file("Docs/inner").c_str()), 0);
    auto c = context(FileConflictPolicy::overwrite);
    c.targetDirectory = second.path();
    FileManifestDocument manifest;
    manifest.items = {folder("Docs"), folder("Docs/inner"), file("Docs/inner/x.txt", "x")};
    const auto failure = [&] {
        try {
            client.download(manifest, url("/m"), c, {});
        } catch (const FileSystemFailure& error) {
            return std::string(error.what());
        }
        return std::string("no failure");
    }();
    EXPECT_EQ(failure.rfind("cannot open folder \"" + second.file("Docs/inner") + "\"", 0), 0u) << failure;
    EXPECT_TRUE(listing(elsewhere.path()).empty());
}

TEST_F(FileHTTPClientTest, ConflictPolicyIsApplied) {
    destination.write("report.pdf", "old");
    destination.write("report (1).pdf", "old1");
    destination.write("Photos/keep.jpg", "keep");
    destination.write("Folder.txt/inside", "a folder named like the file");
    pull({file("report.pdf", "new"), folder("Photos"), file("Photos/a.jpg", "a")},
         FileConflictPolicy::rename);
    EXPECT_EQ(destination.read("report.pdf"), "old");
    EXPECT_EQ(destination.read("report (2).pdf"), "new");
    EXPECT_EQ(destination.read("Photos (1)/a.jpg"), "a");
    EXPECT_FALSE(fs::exists(destination.file("Photos/a.jpg")));

    pull({file("report.pdf", "newer"), folder("Photos"), file("Photos/keep.jpg", "replaced"),
          file("Photos/b.jpg", "b"), file("Folder.txt", "file")},
         FileConflictPolicy::overwrite);
    EXPECT_EQ(destination.read("report.pdf"), "newer");
    EXPECT_EQ(destination.read("Photos/keep.jpg"), "replaced");
    EXPECT_EQ(destination.read("Photos/b.jpg"), "b");
    // A folder is never replaced by a file, whatever the policy.
    EXPECT_EQ(destination.read("Folder.txt/inside"), "a folder named like the file");
    EXPECT_EQ(destination.read("Folder (1).txt"), "file");
}

TEST_F(FileHTTPClientTest, CancelOrCutLeavesFinishedFilesAndNoPartFile) {
    server.answer("/slow", {head("200 OK", "Content-Length: 100\r\n") + std::string(10, 'x'), false,
                            [this] { token->cancel(); }});
    const auto failure = failureOf([&] {
        pull(
            {file("done.txt", "done"), {"slow.bin", "/r/slow", 100, 0, "/slow"}, file("later.txt", "later")});
    });
    EXPECT_EQ(failure, FileTransferFailure::cancelled());
    EXPECT_EQ(listing(destination.path()), (std::vector<std::string>{"done.txt"}));
    EXPECT_EQ(server.requests(), (std::vector<std::string>{"/f/1", "/slow"}));
}

}  // namespace
}  // namespace kavro::test
