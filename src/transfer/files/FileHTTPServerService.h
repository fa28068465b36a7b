// The offering side's HTTP/1.1 file server on an ephemeral port of the link
// address: it serves the manifests of the last 8 offers and the files they
// name, to the one peer address it was started for, one request per
// connection. Owned by the file transfer session controller; start, stop and
// installManifest run on the transfer worker queue. One loop on its own
// serial queue accepts connections and gathers their request heads, each
// within a deadline and a bounded number at a time (the oldest gives way), so
// an idle or slow client never holds a worker or a descriptor for long; a
// complete request is answered on the concurrent client queue. The send
// progress handler is called on a client thread with no lock held.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "base/ThreadPoolExecutor.h"
#include "transfer/files/TransferManifestBuilder.h"

namespace kavro {

struct FileHTTPServerSendProgress {
    uint64_t transferID = 0;
    std::string displayName;
    uint64_t completedBytes = 0;
    uint64_t totalBytes = 0;

    bool operator==(const FileHTTPServerSendProgress&) const = default;
};

class FileHTTPServerService : public std::enable_shared_from_this<FileHTTPServerService> {
  public:
    // Deep enough that a burst of connections never drops the SYN of a legitimate one.
    static constexpr int listenBacklog = 128;
    static constexpr size_t hostedManifestLimit = 8;
    static constexpr size_t chunkBytes = 262144;
    static constexpr int socketTimeoutMs = 5000;
    // A request head must be complete this long after its connection was accepted.
    static constexpr double headDeadlineSeconds = 5;
    // Connections still sending their heads; a new one closes the oldest beyond this. Only the
    // expected peer is admitted, so this is also the cap per client.
    static constexpr size_t pendingConnectionLimit = 16;
    // Requests being answered or waiting for a worker; more are closed unanswered.
    static constexpr size_t servedConnectionLimit = 16;

    struct HostedFile {
        std::string readPath;  // what is opened (never through a symbolic link)
        uint64_t snapshotSize = 0;
        uint64_t progressBase = 0;
        uint64_t transferTotalBytes = 0;
        bool operator==(const HostedFile&) const = default;
    };
    struct HostedManifest {
        std::string data;
        std::map<std::string, HostedFile> filesByAbsolutePath;
    };

    static std::shared_ptr<FileHTTPServerService> create();
    ~FileHTTPServerService();
    FileHTTPServerService(const FileHTTPServerService&) = delete;
    FileHTTPServerService& operator=(const FileHTTPServerService&) = delete;

    // Stops first; throws FileTransferFailure serverUnavailable.
    void start(const std::string& localIPAddress, const std::string& expectedPeerIPAddress);
    void stop();
    void installManifest(const BuiltTransferManifest& manifest, uint64_t transferID);

    bool isRunning() const;
    uint16_t port() const;
    // "http://<local>:<port>/manifest?transfer=<id>" while running.
    std::optional<std::string> manifestURL(uint64_t transferID) const;

    void setSendProgressHandler(std::function<void(const FileHTTPServerSendProgress&)> handler);

    // For tests: the installed ids, oldest first, and one manifest's files.
    std::deque<uint64_t> manifestOrder() const;
    std::optional<HostedManifest> hostedManifest(uint64_t transferID) const;

  private:
    FileHTTPServerService();

    struct PendingConnection;
    void acceptLoop(int listener);
    // Accepts what the listener holds; false once the listener is gone.
    bool acceptReady(int listener, std::deque<PendingConnection>& pending);
    // Reads what arrived; true while the head is still coming.
    bool readPending(PendingConnection& connection, int listener);
    void dispatch(int socket, const std::string& head, int listener);
    void serveConnection(int socket, const std::string& head);
    void handleClient(int socket, const std::string& head);
    void handleManifestRoute(int socket, const std::string& target);
    void handleFileRoute(int socket, const std::string& target);
    void sendFile(int socket, uint64_t transferID, const std::string& fullPath, const HostedFile& file);
    void reportProgress(const FileHTTPServerSendProgress& progress);
    bool listenerIs(int listener) const;

    SerialQueue acceptQueue_{"com.kavro.transfer.http.server"};
    ConcurrentQueue clientQueue_{"com.kavro.transfer.http.clients", 4};

    mutable std::mutex stateMutex_;
    int listener_ = -1;
    std::set<int> activeClients_;
    bool running_ = false;
    std::string localIPAddress_;
    std::string expectedPeerIPAddress_;
    uint16_t port_ = 0;

    mutable std::mutex manifestMutex_;
    std::map<uint64_t, HostedManifest> hostedManifests_;
    std::deque<uint64_t> manifestOrder_;

    std::mutex progressMutex_;
    std::function<void(const FileHTTPServerSendProgress&)> sendProgressHandler_;
};

}  // namespace kavro
