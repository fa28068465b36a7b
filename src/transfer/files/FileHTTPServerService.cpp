#include "transfer/files/FileHTTPServerService.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <thread>
#include <vector>

#include "base/FileSystem.h"
#include "base/Socket.h"
#include "base/Text.h"
#include "base/UniqueFd.h"
#include "runtime/Logger.h"
#include "transfer/files/HTTPMessage.h"
#include "wire/FileOfferPayload.h"

namespace kavro {

namespace {

constexpr const char* logTag = "HTTP][SERVER";
constexpr const char* textPlain = "text/plain";

std::optional<uint64_t> transferQuery(const std::string& target) {
    const auto value = queryValue("transfer", target);
    if (!value) return std::nullopt;
    return parsePayloadUnsigned(*value, std::numeric_limits<uint64_t>::max());
}

bool sameContent(const struct stat& a, const struct stat& b) {
    return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
           a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

}  // namespace

std::shared_ptr<FileHTTPServerService> FileHTTPServerService::create() {
    return std::shared_ptr<FileHTTPServerService>(new FileHTTPServerService());
}

FileHTTPServerService::FileHTTPServerService() = default;

FileHTTPServerService::~FileHTTPServerService() {
    stop();
    acceptQueue_.stop();
    clientQueue_.stop();
}

void FileHTTPServerService::start(const std::string& localIPAddress,
                                  const std::string& expectedPeerIPAddress) {
    stop();
    if (!isLinkAddress(localIPAddress) || !isLinkAddress(expectedPeerIPAddress)) {
        throw FileTransferFailure::serverUnavailable("invalid local/peer address");
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw FileTransferFailure::serverUnavailable("socket errno=" + std::to_string(errno));
    // No SO_REUSEPORT: another process must never share this listener.
    setIntSocketOption(fd, SOL_SOCKET, SO_REUSEADDR, 1);
    setNonBlocking(fd);
    const auto address = parseIPv4(localIPAddress);
    if (!address) {
        shutdownAndClose(fd);
        throw FileTransferFailure::serverUnavailable("inet_pton failed");
    }
    sockaddr_in bound = ipv4SocketAddress(*address, 0);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&bound), sizeof bound) != 0 ||
        ::listen(fd, listenBacklog) != 0) {
        const int error = errno;
        shutdownAndClose(fd);
        throw FileTransferFailure::serverUnavailable("bind/listen errno=" + std::to_string(error));
    }
    socklen_t length = sizeof bound;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
        const int error = errno;
        shutdownAndClose(fd);
        throw FileTransferFailure::serverUnavailable("getsockname errno=" + std::to_string(error));
    }
    const uint16_t port = ntohs(bound.sin_port);
    {
        std::lock_guard lock(stateMutex_);
        listener_ = fd;
        running_ = true;
        localIPAddress_ = localIPAddress;
        expectedPeerIPAddress_ = expectedPeerIPAddress;
        port_ = port;
    }
    std::weak_ptr<FileHTTPServerService> weak = weak_from_this();
    acceptQueue_.post([weak, fd] {
        if (auto self = weak.lock()) {
            self->acceptLoop(fd);
        } else {
            shutdownAndClose(fd);
        }
    });
    logInfo(logTag, "started local=" + localIPAddress + ":" + std::to_string(port) +
                        " peer=" + expectedPeerIPAddress);
}

void FileHTTPServerService::stop() {
    int listener = -1;
    std::set<int> clients;
    {
        std::lock_guard lock(stateMutex_);
        running_ = false;
        listener = std::exchange(listener_, -1);
        port_ = 0;
        localIPAddress_.clear();
        expectedPeerIPAddress_.clear();
        clients.swap(activeClients_);
    }
    // Shutting down wakes the blocked accept and every connection; their loops close the descriptors.
    if (listener >= 0) ::shutdown(listener, SHUT_RDWR);
    for (int client : clients) ::shutdown(client, SHUT_RDWR);
    std::lock_guard lock(manifestMutex_);
    hostedManifests_.clear();
    manifestOrder_.clear();
}

bool FileHTTPServerService::listenerIs(int listener) const {
    std::lock_guard lock(stateMutex_);
    return running_ && listener_ == listener;
}

struct FileHTTPServerService::PendingConnection {
    int socket = -1;
    std::chrono::steady_clock::time_point deadline;
    RequestHeadBuffer head;
    // Waited through a poll: only such a connection gives way to a newer one, so that a burst of
    // connections cannot push out one whose request is already on its way.
    bool polled = false;
};

void FileHTTPServerService::acceptLoop(int listener) {
    using Clock = std::chrono::steady_clock;
    // Oldest first; every head has the same deadline after its accept, so the front expires first.
    std::deque<PendingConnection> pending;
    std::vector<pollfd> polled;
    while (listenerIs(listener)) {
        const auto now = Clock::now();
        while (!pending.empty() && pending.front().deadline <= now) {
            shutdownAndClose(pending.front().socket);
            pending.pop_front();
        }
        polled.assign(1, pollfd{listener, POLLIN, 0});
        for (const auto& connection : pending) polled.push_back({connection.socket, POLLIN, 0});
        const auto wait = pending.empty()
                              ? std::chrono::milliseconds(1000)
                              : std::chrono::ceil<std::chrono::milliseconds>(pending.front().deadline - now);
        const int ready = ::poll(polled.data(), polled.size(),
                                 static_cast<int>(std::clamp<int64_t>(wait.count(), 1, 1000)));
        if (ready < 0) {
            if (errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(25));
            continue;
        }
        std::deque<PendingConnection> waiting;
        for (size_t i = 0; i < pending.size(); ++i) {
            pending[i].polled = true;
            if (polled[i + 1].revents == 0 || readPending(pending[i], listener)) {
                waiting.push_back(std::move(pending[i]));
            }
        }
        pending.swap(waiting);
        if (polled[0].revents != 0 && !acceptReady(listener, pending)) break;
    }
    for (const auto& connection : pending) shutdownAndClose(connection.socket);
    ::close(listener);
    logInfo(logTag, "accept loop stopped");
}

bool FileHTTPServerService::acceptReady(int listener, std::deque<PendingConnection>& pending) {
    while (true) {
        if (pending.size() >= pendingConnectionLimit) {
            const auto oldest = std::find_if(pending.begin(), pending.end(),
                                             [](const PendingConnection& c) { return c.polled; });
            // All of them just came: the rest waits in the listen queue until these were read once.
            if (oldest == pending.end()) return true;
            shutdownAndClose(oldest->socket);
            pending.erase(oldest);
        }
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        const int client =
            ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (client < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
            if (!listenerIs(listener)) return false;
            // Out of descriptors, say: this accept fails, the oldest waiting head gives way.
            if ((errno == EMFILE || errno == ENFILE) && !pending.empty()) {
                shutdownAndClose(pending.front().socket);
                pending.pop_front();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
            return true;
        }
        const std::string peerAddress = ipv4String(peer.sin_addr);
        std::string expected;
        {
            std::lock_guard lock(stateMutex_);
            expected = expectedPeerIPAddress_;
        }
        if (peerAddress.empty() || peerAddress != expected) {
            logMessage("WARN", logTag, "rejected peer=" + peerAddress + " expected=" + expected);
            shutdownAndClose(client);
            continue;
        }
        setIntSocketOption(client, IPPROTO_TCP, TCP_NODELAY, 1);
        // A client writes its request as soon as it is connected: it is often here already.
        PendingConnection connection{client,
                                     std::chrono::steady_clock::now() +
                                         std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                             std::chrono::duration<double>(headDeadlineSeconds)),
                                     {},
                                     false};
        if (readPending(connection, listener)) pending.push_back(std::move(connection));
    }
}

bool FileHTTPServerService::readPending(PendingConnection& connection, int listener) {
    char area[4096];
    while (true) {
        const ssize_t received = ::recv(connection.socket, area, sizeof area, 0);
        if (received < 0 && errno == EINTR) continue;
        if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        if (received <= 0) break;
        if (connection.head.append(std::string_view(area, static_cast<size_t>(received)))) {
            if (const auto text = connection.head.text()) {
                dispatch(connection.socket, *text, listener);
                return false;
            }
            break;
        }
    }
    shutdownAndClose(connection.socket);
    return false;
}

void FileHTTPServerService::dispatch(int socket, const std::string& head, int listener) {
    setNonBlocking(socket, false);
    setSocketTimeout(socket, SO_RCVTIMEO, socketTimeoutMs);
    setSocketTimeout(socket, SO_SNDTIMEO, socketTimeoutMs);
    {
        std::lock_guard lock(stateMutex_);
        if (!running_ || listener_ != listener || activeClients_.size() >= servedConnectionLimit) {
            shutdownAndClose(socket);
            return;
        }
        activeClients_.insert(socket);
    }
    std::weak_ptr<FileHTTPServerService> weak = weak_from_this();
    clientQueue_.post([weak, socket, head] {
        if (auto self = weak.lock()) {
            self->serveConnection(socket, head);
        } else {
            shutdownAndClose(socket);
        }
    });
}

void FileHTTPServerService::serveConnection(int socket, const std::string& head) {
    handleClient(socket, head);
    {
        std::lock_guard lock(stateMutex_);
        activeClients_.erase(socket);
    }
    shutdownAndClose(socket);
}

void FileHTTPServerService::handleClient(int socket, const std::string& head) {
    const auto line = splitRequestLine(head);
    if (!line || line->method != "GET") {
        writeHTTPResponse(socket, "405 Method Not Allowed", textPlain, "method not allowed");
        return;
    }
    if (startsWith(line->target, "/manifest")) {
        handleManifestRoute(socket, line->target);
    } else if (startsWith(line->target, "/file?")) {
        handleFileRoute(socket, line->target);
    } else {
        writeHTTPResponse(socket, "404 Not Found", textPlain, "not found");
    }
}

void FileHTTPServerService::handleManifestRoute(int socket, const std::string& target) {
    const auto id = transferQuery(target);
    std::optional<std::string> data;
    {
        std::lock_guard lock(manifestMutex_);
        if (id) {
            const auto found = hostedManifests_.find(*id);
            if (found != hostedManifests_.end()) data = found->second.data;
        } else if (!manifestOrder_.empty()) {
            data = hostedManifests_.at(manifestOrder_.back()).data;
        }
    }
    if (!data) {
        writeHTTPResponse(socket, "404 Not Found", textPlain, "manifest not found");
        return;
    }
    logInfo(logTag,
            "GET /manifest id=" + std::to_string(id.value_or(0)) + " bytes=" + std::to_string(data->size()));
    writeHTTPResponse(socket, "200 OK", "application/json; charset=utf-8", *data);
}

void FileHTTPServerService::handleFileRoute(int socket, const std::string& target) {
    const auto raw = queryValue("path", target);
    const auto path = raw ? percentDecoded(*raw) : std::nullopt;
    if (!path || !isValidUTF8(*path)) {
        writeHTTPResponse(socket, "404 Not Found", textPlain, "not found");
        return;
    }
    const auto id = transferQuery(target);
    std::optional<std::pair<uint64_t, HostedFile>> hosted;
    {
        std::lock_guard lock(manifestMutex_);
        if (id) {
            const auto manifest = hostedManifests_.find(*id);
            if (manifest != hostedManifests_.end()) {
                const auto file = manifest->second.filesByAbsolutePath.find(*path);
                if (file != manifest->second.filesByAbsolutePath.end()) hosted.emplace(*id, file->second);
            }
        }
        if (!hosted && !manifestOrder_.empty()) {
            const uint64_t latest = manifestOrder_.back();
            const auto& files = hostedManifests_.at(latest).filesByAbsolutePath;
            const auto file = files.find(*path);
            if (file != files.end()) hosted.emplace(latest, file->second);
        }
    }
    if (!hosted) {
        logMessage("WARN", logTag,
                   "rejected path not in manifest id=" + std::to_string(id.value_or(0)) + " path=" + *path);
        writeHTTPResponse(socket, "404 Not Found", textPlain, "file not found");
        return;
    }
    sendFile(socket, hosted->first, *path, hosted->second);
}

void FileHTTPServerService::sendFile(int socket, uint64_t transferID, const std::string& fullPath,
                                     const HostedFile& file) {
    const std::string id = std::to_string(transferID);
    // Opened without following a link and without blocking on a FIFO; every check is made on what was opened.
    UniqueFd fd(::open(file.readPath.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd && (errno == ELOOP || errno == ENXIO)) {
        writeHTTPResponse(socket, "404 Not Found", textPlain, "not a file");
        return;
    }
    struct stat opened {};
    if (!fd || ::fstat(fd.get(), &opened) != 0) {
        logMessage("ERROR", logTag,
                   "file open/send failed path=" + fullPath + " error=" + std::strerror(errno));
        writeHTTPResponse(socket, "500 Internal Server Error", textPlain, "file send failed");
        return;
    }
    if (!S_ISREG(opened.st_mode)) {
        writeHTTPResponse(socket, "404 Not Found", textPlain, "not a file");
        return;
    }
    const uint64_t actual = opened.st_size > 0 ? static_cast<uint64_t>(opened.st_size) : 0;
    if (actual < file.snapshotSize) {
        logMessage("ERROR", logTag,
                   "source shrank path=" + fullPath + " manifest=" + std::to_string(file.snapshotSize) +
                       " actual=" + std::to_string(actual));
        writeHTTPResponse(socket, "409 Conflict", textPlain, "source file changed");
        return;
    }
    if (actual > file.snapshotSize) {
        logMessage("WARN", logTag,
                   "source grew; sending manifest snapshot path=" + fullPath + " manifest=" +
                       std::to_string(file.snapshotSize) + " actual=" + std::to_string(actual));
    }
    if (!sendAll(socket, httpResponseHead("200 OK", "application/octet-stream", file.snapshotSize))) {
        logMessage("WARN", logTag,
                   "header send failed id=" + id + " path=" + fullPath + " errno=" + std::to_string(errno));
        return;
    }
    const std::string name = lastPathComponent(fullPath);
    uint64_t sent = 0;
    off_t offset = 0;
    bool changed = false;
    while (sent < file.snapshotSize) {
        if (!isRunning()) break;
        const uint64_t due = file.snapshotSize - sent;
        const size_t chunk = static_cast<size_t>(std::min<uint64_t>(chunkBytes, due));
        if (chunk == due) {
            // The last chunk goes out only while the file is still what was opened, so a file that
            // changed during the send never arrives complete.
            struct stat now {};
            if (::fstat(fd.get(), &now) != 0 || !sameContent(now, opened)) {
                changed = true;
                break;
            }
        }
        const ssize_t n = ::sendfile(socket, fd.get(), &offset, chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EINVAL || errno == ENOSYS)) {
            logMessage("ERROR", logTag,
                       "file open/send failed path=" + fullPath + " error=" + std::strerror(errno));
            return;
        }
        if (n < 0) {
            logMessage("WARN", logTag,
                       "file send interrupted id=" + id + " path=" + fullPath +
                           " bytes=" + std::to_string(sent) + "/" + std::to_string(file.snapshotSize) +
                           " errno=" + std::to_string(errno));
            return;
        }
        if (n == 0) break;  // the file ended early
        sent += static_cast<uint64_t>(n);
        const uint64_t completed =
            std::min(file.progressBase + std::min(sent, file.snapshotSize), file.transferTotalBytes);
        reportProgress({transferID, name, completed, file.transferTotalBytes});
    }
    if (sent != file.snapshotSize) {
        logMessage("WARN", logTag,
                   "file send incomplete id=" + id + " path=" + name + " bytes=" + std::to_string(sent) +
                       "/" + std::to_string(file.snapshotSize) + (changed ? " reason=source-changed" : ""));
    } else {
        logInfo(logTag, "file sent id=" + id + " path=" + name + " bytes=" +
                            std::to_string(file.snapshotSize) + "/" + std::to_string(file.snapshotSize));
    }
}

void FileHTTPServerService::reportProgress(const FileHTTPServerSendProgress& progress) {
    std::function<void(const FileHTTPServerSendProgress&)> handler;
    {
        std::lock_guard lock(progressMutex_);
        handler = sendProgressHandler_;
    }
    if (handler) handler(progress);
}

void FileHTTPServerService::installManifest(const BuiltTransferManifest& manifest, uint64_t transferID) {
    FileManifestDocument document = manifest.document;
    const std::string id = std::to_string(transferID);
    for (auto& entry : document.items) {
        if (entry.isFolder()) continue;
        std::string encoded;
        if (entry.url) {
            const size_t equals = entry.url->find('=');
            encoded = equals == std::string::npos ? *entry.url : entry.url->substr(equals + 1);
        }
        entry.url = "/file?transfer=" + id + "&path=" + encoded;
    }
    HostedManifest hosted;
    try {
        hosted.data = document.encodedJSON();
    } catch (const std::exception& error) {
        throw FileTransferFailure::manifestBuildFailed(error.what());
    }
    uint64_t base = 0;
    for (const auto& entry : document.items) {
        if (entry.isFolder()) continue;
        const auto file = manifest.files.find(entry.fullPath);
        if (file == manifest.files.end()) continue;
        hosted.filesByAbsolutePath[entry.fullPath] =
            HostedFile{file->second, entry.size, base, manifest.totalBytes};
        base += entry.size;
    }
    {
        std::lock_guard lock(manifestMutex_);
        hostedManifests_[transferID] = std::move(hosted);
        std::erase(manifestOrder_, transferID);
        manifestOrder_.push_back(transferID);
        while (manifestOrder_.size() > hostedManifestLimit) {
            hostedManifests_.erase(manifestOrder_.front());
            manifestOrder_.pop_front();
        }
    }
    logInfo(logTag, "manifest installed id=" + id + " entries=" + std::to_string(document.items.size()) +
                        " total=" + std::to_string(manifest.totalBytes) + " display=" + manifest.displayName);
}

bool FileHTTPServerService::isRunning() const {
    std::lock_guard lock(stateMutex_);
    return running_;
}

uint16_t FileHTTPServerService::port() const {
    std::lock_guard lock(stateMutex_);
    return port_;
}

std::optional<std::string> FileHTTPServerService::manifestURL(uint64_t transferID) const {
    std::lock_guard lock(stateMutex_);
    if (!running_ || port_ == 0 || localIPAddress_.empty()) return std::nullopt;
    return "http://" + localIPAddress_ + ":" + std::to_string(port_) +
           "/manifest?transfer=" + std::to_string(transferID);
}

void FileHTTPServerService::setSendProgressHandler(
    std::function<void(const FileHTTPServerSendProgress&)> handler) {
    std::lock_guard lock(progressMutex_);
    sendProgressHandler_ = std::move(handler);
}

std::deque<uint64_t> FileHTTPServerService::manifestOrder() const {
    std::lock_guard lock(manifestMutex_);
    return manifestOrder_;
}

std::optional<FileHTTPServerService::HostedManifest> FileHTTPServerService::hostedManifest(
    uint64_t transferID) const {
    std::lock_guard lock(manifestMutex_);
    const auto found = hostedManifests_.find(transferID);
    if (found == hostedManifests_.end()) return std::nullopt;
    return found->second;
}

}  // namespace kavro
