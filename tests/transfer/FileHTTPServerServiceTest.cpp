// The file server on a real link between two network namespaces, answered to
// curl as an independent client and to raw requests for the odd forms.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/ProcessRunner.h"
#include "base/Socket.h"
#include "support/LogCapture.h"
#include "support/TemporaryDirectory.h"
#include "support/net/NetworkNamespace.h"
#include "transfer/files/FileHTTPServerService.h"
#include "transfer/files/HTTPMessage.h"

namespace kavro::test {
namespace {

using Pair = NetworkNamespacePair;

std::string okHead(const std::string& type, size_t length) {
    return httpResponseHead("200 OK", type, length);
}
std::string plain(const std::string& status, const std::string& body) {
    return httpResponseHead(status, "text/plain", body.size()) + body;
}

class FileHTTPServerServiceTest : public testing::Test {
  protected:
    void SetUp() override {
        KAVRO_ENTER_LOCAL_NAMESPACE(link);
        if (!runProcess({"sh", "-c", "command -v curl"}).succeeded()) GTEST_SKIP() << "curl is not installed";
        server = FileHTTPServerService::create();
        server->setSendProgressHandler([this](const FileHTTPServerSendProgress& progress) {
            std::lock_guard lock(mutex);
            progress_.push_back(progress);
        });
        server->start(Pair::localAddress, Pair::peerAddress);
    }
    void TearDown() override {
        if (server) server->stop();
        server.reset();
    }

    std::string url(const std::string& target) const {
        return "http://" + std::string(Pair::localAddress) + ":" + std::to_string(server->port()) + target;
    }
    // curl from the peer: the status line, the headers as sent, and the body.
    std::string curl(const std::string& target, const std::vector<std::string>& extra = {}) {
        std::vector<std::string> command = {"curl", "-s", "-i", "--http1.1", "--max-time", "20"};
        command.insert(command.end(), extra.begin(), extra.end());
        command.push_back(url(target));
        ProcessOptions options;
        options.timeoutSeconds = 30;
        options.maxOutputBytes = 64u << 20;
        const auto result = runProcess(link->peerCommand(command), options);
        return result.standardOutput;
    }
    // The raw answer to raw bytes sent from the peer (written one byte at a time when asked).
    std::string raw(const std::string& request, bool oneByteAtATime = false, bool closeAfterSending = false) {
        std::string answer;
        const uint16_t port = server->port();
        link->startInPeer([&] {
                const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
                sockaddr_in address = ipv4SocketAddress(*parseIPv4(Pair::localAddress), port);
                if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
                    ::close(fd);
                    return;
                }
                if (oneByteAtATime) {
                    for (char c : request) sendAll(fd, std::string(1, c));
                } else {
                    sendAll(fd, request);
                }
                if (closeAfterSending) ::shutdown(fd, SHUT_WR);
                char buffer[65536];
                ssize_t n;
                while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0)
                    answer.append(buffer, static_cast<size_t>(n));
                ::close(fd);
            })
            .join();
        return answer;
    }
    // Installs a manifest of these sources under the id.
    BuiltTransferManifest install(const std::vector<std::string>& sources, uint64_t id) {
        auto built = buildTransferManifest(sources);
        server->installManifest(built, id);
        return built;
    }
    std::string filePath(const std::string& path, std::optional<uint64_t> id) const {
        return "/file?" + (id ? "transfer=" + std::to_string(*id) + "&" : std::string()) +
               "path=" + percentEncodedPath(path);
    }
    std::vector<FileHTTPServerSendProgress> progress() {
        std::lock_guard lock(mutex);
        return progress_;
    }

    std::unique_ptr<Pair> link;
    std::shared_ptr<FileHTTPServerService> server;
    TemporaryDirectory files;
    std::mutex mutex;
    std::vector<FileHTTPServerSendProgress> progress_;
};

TEST_F(FileHTTPServerServiceTest, AnswersEveryRequestForm) {
    files.write("F/a.txt", "hello");
    files.write("F/sub/b.txt", "bee");
    files.write("other.txt", "other");
    const auto first = install({files.file("F")}, 11);
    const auto latest = install({files.file("other.txt")}, 12);
    const std::string firstJSON = server->hostedManifest(11)->data;
    const std::string latestJSON = server->hostedManifest(12)->data;
    const std::string json = "application/json; charset=utf-8";
    const std::string bytes = "application/octet-stream";

    struct Case {
        std::string name;
        std::string target;
        std::string answer;
    };
    const std::vector<Case> cases = {
        {"manifest by id", "/manifest?transfer=11", okHead(json, firstJSON.size()) + firstJSON},
        {"manifest without id", "/manifest", okHead(json, latestJSON.size()) + latestJSON},
        {"manifest with a word for id", "/manifest?transfer=abc",
         okHead(json, latestJSON.size()) + latestJSON},
        {"manifest prefix only", "/manifestx?transfer=11", okHead(json, firstJSON.size()) + firstJSON},
        {"manifest plus sign", "/manifest?transfer=+11", okHead(json, firstJSON.size()) + firstJSON},
        {"manifest not installed", "/manifest?transfer=99", plain("404 Not Found", "manifest not found")},
        {"file", filePath(files.file("F/a.txt"), 11), okHead(bytes, 5) + "hello"},
        {"file without id", filePath(files.file("other.txt"), std::nullopt), okHead(bytes, 5) + "other"},
        {"file of the latest under an old id", filePath(files.file("other.txt"), 11),
         okHead(bytes, 5) + "other"},
        {"file of an old manifest without id", filePath(files.file("F/a.txt"), std::nullopt),
         plain("404 Not Found", "file not found")},
        {"folder", filePath(files.file("F/sub"), 11), plain("404 Not Found", "file not found")},
        {"never offered", filePath("/etc/passwd", 11), plain("404 Not Found", "file not found")},
        {"bad escape", "/file?transfer=11&path=%2", plain("404 Not Found", "not found")},
        {"not UTF-8", "/file?transfer=11&path=%FF", plain("404 Not Found", "not found")},
        {"no path", "/file?transfer=11", plain("404 Not Found", "not found")},
        {"other target", "/", plain("404 Not Found", "not found")},
        {"file without query", "/file", plain("404 Not Found", "not found")},
    };
    for (const auto& c : cases) EXPECT_EQ(curl(c.target), c.answer) << c.name;

    EXPECT_EQ(curl("/manifest", {"-X", "POST"}), plain("405 Method Not Allowed", "method not allowed"));
    EXPECT_EQ(curl("/manifest", {"-X", "get"}), plain("405 Method Not Allowed", "method not allowed"));
    EXPECT_EQ(raw("GET\r\n\r\n"), plain("405 Method Not Allowed", "method not allowed"));
    EXPECT_EQ(raw("GET  /manifest?transfer=11  HTTP/1.1\r\nHost: x\r\n\r\n", true),
              okHead(json, firstJSON.size()) + firstJSON);
    EXPECT_EQ(raw("GET /manifest HTTP/1.1\r\nHost: x\r\n", false, true), "") << "a head without its end";
    EXPECT_EQ(raw("GET /manifest?transfer=11 HTTP/1.1\r\nX: " + std::string(65600, 'x'), false, true),
              okHead(json, firstJSON.size()) + firstJSON)
        << "an endless head is taken from its first line";
    (void)first;
    (void)latest;
}

TEST_F(FileHTTPServerServiceTest, FilesThatChangedSinceTheirManifest) {
    LogCapture log;
    files.write("shrinks.txt", "0123456789");
    files.write("grows.txt", "0123456789");
    files.write("becomes-folder", "x");
    install({files.file("shrinks.txt"), files.file("grows.txt"), files.file("becomes-folder")}, 21);
    files.write("shrinks.txt", "01234");
    files.write("grows.txt", "0123456789ABCDEF");
    ASSERT_EQ(::unlink(files.file("becomes-folder").c_str()), 0);
    ASSERT_EQ(::mkdir(files.file("becomes-folder").c_str(), 0755), 0);
    EXPECT_EQ(curl(filePath(files.file("shrinks.txt"), 21)), plain("409 Conflict", "source file changed"));
    EXPECT_EQ(curl(filePath(files.file("grows.txt"), 21)),
              okHead("application/octet-stream", 10) + "0123456789");
    EXPECT_EQ(curl(filePath(files.file("becomes-folder"), 21)), plain("404 Not Found", "not a file"));
    ASSERT_EQ(::rmdir(files.file("becomes-folder").c_str()), 0);
    ASSERT_EQ(::symlink("/etc/hostname", files.file("becomes-folder").c_str()), 0);
    EXPECT_EQ(curl(filePath(files.file("becomes-folder"), 21)), plain("404 Not Found", "not a file"));
    ASSERT_EQ(::unlink(files.file("becomes-folder").c_str()), 0);
    EXPECT_EQ(curl(filePath(files.file("becomes-folder"), 21)),
              plain("500 Internal Server Error", "file send failed"));
    EXPECT_TRUE(log.contains("source shrank path=" + files.file("shrinks.txt") + " manifest=10 actual=5"));
    EXPECT_TRUE(log.contains("source grew; sending manifest snapshot path=" + files.file("grows.txt") +
                             " manifest=10 actual=16"));
}

TEST_F(FileHTTPServerServiceTest, ProgressCoversTheWholeTransfer) {
    LogCapture log(true);
    files.write("a.bin", std::string(100, 'a'));
    files.write("b.bin", std::string(50, 'b'));
    files.write("empty", "");
    install({files.file("a.bin"), files.file("b.bin"), files.file("empty")}, 31);
    curl(filePath(files.file("a.bin"), 31));
    curl(filePath(files.file("b.bin"), std::nullopt));
    EXPECT_EQ(curl(filePath(files.file("empty"), 31)), okHead("application/octet-stream", 0));
    EXPECT_EQ(progress(),
              (std::vector<FileHTTPServerSendProgress>{{31, "a.bin", 100, 150}, {31, "b.bin", 150, 150}}));
    EXPECT_TRUE(log.contains("file sent id=31 path=empty bytes=0/0"));
}

TEST_F(FileHTTPServerServiceTest, OnlyTheExpectedPeerIsAnswered) {
    LogCapture log;
    files.write("a.txt", "a");
    install({files.file("a.txt")}, 41);
    const auto result =
        runProcess(link->localCommand({"curl", "-s", "-i", "--max-time", "10", url("/manifest")}));
    EXPECT_EQ(result.standardOutput, "");
    EXPECT_EQ(result.exitStatus, 52) << "an empty reply";
    EXPECT_TRUE(log.contains("rejected peer=10.77.0.1 expected=10.77.0.2"));
    EXPECT_NE(curl("/manifest"), "") << "the expected peer is still served";
}

// Idle connections and heads sent a byte at a time hold neither a worker nor a
// descriptor for long: a request made meanwhile is answered, the oldest idle
// ones give way to newer ones, and every unfinished head is closed at its
// deadline.
TEST_F(FileHTTPServerServiceTest, IdleAndDrippingClientsNeverHoldTheServer) {
    files.write("a.txt", "a");
    install({files.file("a.txt")}, 61);
    const std::string json = server->hostedManifest(61)->data;
    constexpr int idleCount = 200, drippingCount = 4;
    std::mutex connectedMutex;
    std::condition_variable connectedChanged;
    bool connected = false;
    size_t stillOpen = idleCount + drippingCount;
    const uint16_t port = server->port();
    auto clients = link->startInPeer([&] {
        std::vector<int> sockets;
        const auto connectOne = [&] {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in address = ipv4SocketAddress(*parseIPv4(Pair::localAddress), port);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
                sockets.push_back(fd);
            } else {
                ::close(fd);
            }
        };
        for (int i = 0; i < idleCount; ++i) connectOne();
        for (int i = 0; i < drippingCount; ++i) connectOne();
        {
            std::lock_guard lock(connectedMutex);
            connected = true;
        }
        connectedChanged.notify_all();
        // Drip one byte of a head every 100 ms; watch for the server closing each connection.
        std::vector<bool> closed(sockets.size(), false);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        size_t open = sockets.size();
        while (open > 0 && std::chrono::steady_clock::now() < deadline) {
            for (size_t i = 0; i < sockets.size(); ++i) {
                if (closed[i]) continue;
                if (i >= static_cast<size_t>(idleCount)) (void)::send(sockets[i], "G", 1, MSG_NOSIGNAL);
                char byte;
                const ssize_t n = ::recv(sockets[i], &byte, 1, MSG_DONTWAIT);
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
                    closed[i] = true;
                    --open;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        for (int fd : sockets) ::close(fd);
        std::lock_guard lock(connectedMutex);
        stillOpen = open + (idleCount + drippingCount - sockets.size());
    });
    {
        std::unique_lock lock(connectedMutex);
        connectedChanged.wait(lock, [&] { return connected; });
    }
    const std::string answer = curl("/manifest?transfer=61");
    clients.join();
    EXPECT_EQ(answer, okHead("application/json; charset=utf-8", json.size()) + json);
    EXPECT_EQ(stillOpen, 0u) << "connections the server never closed";
}

TEST_F(FileHTTPServerServiceTest, StopEndsARunningDownload) {
    LogCapture log;
    // Larger than the socket buffers on both ends, read by a client that stalls.
    const std::string big = files.file("big.bin");
    {
        std::ofstream out(big, std::ios::binary);
        out << std::string(64u << 20, 'z');
    }
    install({big}, 51);
    auto downloader = std::thread([&] {
        runProcess(link->peerCommand({"curl", "-s", "--limit-rate", "1M", "--max-time", "20", "-o",
                                      "/dev/null", url(filePath(big, 51))}),
                   {25});
    });
    for (int i = 0; i < 200 && progress().empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    ASSERT_FALSE(progress().empty());
    server->stop();
    EXPECT_FALSE(server->isRunning());
    EXPECT_EQ(server->manifestURL(51), std::nullopt);
    downloader.join();
    for (int i = 0; i < 200 && !log.contains("file send in"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    EXPECT_TRUE(log.contains("file send interrupted id=51") || log.contains("file send incomplete id=51"));
}

TEST_F(FileHTTPServerServiceTest, KeepsTheLastEightManifests) {
    files.write("a.txt", "a");
    for (uint64_t id = 1; id <= 9; ++id) install({files.file("a.txt")}, id);
    EXPECT_EQ(server->manifestOrder(), (std::deque<uint64_t>{2, 3, 4, 5, 6, 7, 8, 9}));
    install({files.file("a.txt")}, 4);
    EXPECT_EQ(server->manifestOrder(), (std::deque<uint64_t>{2, 3, 5, 6, 7, 8, 9, 4}));
    const auto hosted = server->hostedManifest(4);
    ASSERT_TRUE(hosted);
    EXPECT_NE(hosted->data.find(R"("url":"/file?transfer=4&path=)" + percentEncodedPath(files.file("a.txt"))),
              std::string::npos);
    EXPECT_EQ(server->manifestURL(4), url("/manifest?transfer=4"));
}

TEST(FileHTTPServerStartTest, StartsOnlyOnTheLink) {
    auto server = FileHTTPServerService::create();
    EXPECT_EQ(server->manifestURL(1), std::nullopt);
    for (const auto& [local, peer] : std::vector<std::pair<std::string, std::string>>{
             {"192.168.0.2", "10.0.0.2"}, {"10.0.0.1", "127.0.0.1"}, {"10.0.0.1", ""}}) {
        try {
            server->start(local, peer);
            ADD_FAILURE() << local << " " << peer;
        } catch (const FileTransferFailure& failure) {
            EXPECT_EQ(failure.description(), "HTTP file server is unavailable: invalid local/peer address");
        }
    }
    EXPECT_FALSE(server->isRunning());
}

}  // namespace
}  // namespace kavro::test
