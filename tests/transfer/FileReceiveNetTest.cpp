// The receiving side of a transfer on a real link between two network
// namespaces, against a peer's file server that answers with a raw socket:
// one that sends its manifest a byte at a time, never quiet for long, so only
// a deadline for the whole manifest ends the pull. The deadline is made short
// here through the client's parameter.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "base/Socket.h"
#include "support/ManualExecutor.h"
#include "support/TemporaryDirectory.h"
#include "support/net/NetworkNamespace.h"
#include "transfer/files/FileTransferSessionController.h"
#include "transfer/files/HTTPMessage.h"

namespace kavro::test {
namespace {

using Pair = NetworkNamespacePair;

constexpr double shortDeadlineSeconds = 0.5;
constexpr uint64_t transferID = 31;

class FileReceiveNetTest : public testing::Test {
  protected:
    void SetUp() override {
        KAVRO_ENTER_LOCAL_NAMESPACE(link);
        store->set(&RuntimeSnapshot::generation, generation);
        FileTransferSessionController::Services services;
        services.workerQueue = worker;
        services.client = std::make_shared<FileHTTPClient>(shortDeadlineSeconds);
        services.incomingFilesFolder = [this] { return destination.path(); };
        controller = FileTransferSessionController::create(store, services);
        controller->setPacketSender([this](ClipboardMessageType type, uint64_t id, uint64_t, uint64_t,
                                           uint32_t flags, Bytes payload) {
            if (type == ClipboardMessageType::progress && flags == 3)
                failures.push_back(std::to_string(id) + " " + std::string(payload.begin(), payload.end()));
            return true;
        });
    }
    void TearDown() override {
        endPeer();
        if (listener >= 0) ::close(listener);
        controller.reset();
        worker->runPending();
        main->runPending();
    }

    // The peer's server at 10.77.0.2: answers the first request with a 200 head and then
    // the body one byte every 20 ms, until it has all gone or the client has closed.
    uint16_t serveDribbling(const std::string& body) {
        uint16_t port = 0;
        std::atomic<bool> listening{false};
        peer = link->startInPeer([&, body] {
            listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in address = ipv4SocketAddress(*parseIPv4(Pair::peerAddress), 0);
            socklen_t length = sizeof address;
            if (::bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
                ::listen(listener, 4) != 0 ||
                ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
                listening = true;
                return;
            }
            port = ntohs(address.sin_port);
            listening = true;
            const int client = ::accept(listener, nullptr, nullptr);
            if (client < 0) return;
            if (const auto head = readRequestHead(client)) {
                if (const auto line = splitRequestLine(*head)) requested.push_back(line->target);
            }
            bool open =
                sendAll(client, httpResponseHead("200 OK", "application/json; charset=utf-8", body.size()));
            for (size_t i = 0; open && i < body.size() && !stopping; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                open = sendAll(client, std::string_view(body).substr(i, 1));
            }
            shutdownAndClose(client);
        });
        while (!listening) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return port;
    }

    void endPeer() {
        stopping = true;
        if (listener >= 0) ::shutdown(listener, SHUT_RDWR);
        if (peer.joinable()) peer.join();
    }

    std::unique_ptr<Pair> link;
    SessionGeneration generation{4};
    ScopedManualMainExecutor main;
    std::shared_ptr<ManualExecutor> worker = std::make_shared<ManualExecutor>();
    std::shared_ptr<RuntimeStore> store = std::make_shared<RuntimeStore>();
    TemporaryDirectory destination;
    std::shared_ptr<FileTransferSessionController> controller;
    std::vector<std::string> failures;
    std::thread peer;
    int listener = -1;
    std::atomic<bool> stopping{false};
    std::vector<std::string> requested;
};

// A manifest that keeps coming a byte at a time is refused at its deadline: the person and the
// peer are told why, and nothing is written.
TEST_F(FileReceiveNetTest, AManifestDribbledByteByByteEndsAtItsDeadline) {
    FileManifestDocument manifest;
    manifest.items.push_back(
        {"notes.txt", "/home/ana/notes.txt", 42, 0, "/file?transfer=31&path=/home/ana/notes.txt"});
    const uint16_t port = serveDribbling(manifest.encodedJSON());
    ASSERT_NE(port, 0);

    controller->start(Pair::localAddress, Pair::peerAddress, SessionRole::controller, generation);
    worker->runPending();
    HTTPFileBeginPayload offer;
    offer.transferID = transferID;
    offer.direction = FileTransferDirection::localToRemote;
    offer.totalBytes = 42;
    offer.itemCount = 1;
    offer.httpPort = port;
    offer.displayName = "notes.txt";
    offer.manifestURL = "http://" + std::string(Pair::peerAddress) + ":" + std::to_string(port) +
                        "/manifest?transfer=" + std::to_string(transferID);
    offer.conflictPolicy = FileConflictPolicy::rename;
    const std::string text = offer.encodedText();
    controller->handleHTTPFileBegin(Bytes(text.begin(), text.end()), std::nullopt, "CB_HTTP_FILE_BEGIN");
    // The pull runs on the worker, here on the test's thread; its outcome reaches the main thread.
    worker->runPending();
    main->runPending();

    const std::string why = "File download failed: manifest not received within 0.5 s";
    EXPECT_EQ(failures, std::vector<std::string>{"31 " + why});
    EXPECT_EQ(store->snapshot().transfer, (TransferSnapshot{TransferState::error, why, 0, 0}));
    EXPECT_TRUE(std::filesystem::is_empty(destination.path()));
    endPeer();
    EXPECT_EQ(requested, std::vector<std::string>{"/manifest?transfer=31"});
}

}  // namespace
}  // namespace kavro::test
