#include "video_receive/VideoReceiverService.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "base/Socket.h"
#include "base/ThreadPoolExecutor.h"
#include "wire/VideoPacketStreamFramer.h"
#include "wire/WireCodingError.h"

namespace kavro {

namespace {

int openListener(const VideoReceiverConfiguration& configuration) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) return -1;
    setIntSocketOption(fd, SOL_SOCKET, SO_REUSEADDR, 1);
    setIntSocketOption(fd, SOL_SOCKET, SO_RCVBUF, VideoReceiverService::socketBufferBytes);
    setIntSocketOption(fd, SOL_SOCKET, SO_SNDBUF, VideoReceiverService::socketBufferBytes);

    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(configuration.port);
    if (inet_pton(AF_INET, configuration.localIPAddress.c_str(), &address.sin_addr) != 1 ||
        bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        listen(fd, VideoReceiverService::listenBacklog) != 0) {
        shutdownAndClose(fd);
        return -1;
    }
    return fd;
}

// True when the descriptor became readable, hung up or failed within the poll timeout.
bool waitReadable(int fd) {
    pollfd entry{fd, POLLIN, 0};
    int result = poll(&entry, 1, VideoReceiverService::pollTimeoutMilliseconds);
    return result > 0 && (entry.revents & (POLLIN | POLLERR | POLLHUP)) != 0;
}

}  // namespace

struct VideoReceiverService::Run {
    std::shared_ptr<State> state;
    VideoReceiverConfiguration configuration;
    uint64_t token = 0;
    PacketHandler packetHandler;
    EventHandler eventHandler;
    VideoPacketStreamFramer framer;
    int listenFd = -1;
    int clientFd = -1;
    Bytes buffer = Bytes(readChunkBytes);  // reused between reads: the framer copies what it keeps

    bool isCurrent() {
        std::lock_guard lock(state->lock);
        return state->runToken == token;
    }
    void emit(const VideoReceiverEvent& event) {
        if (eventHandler) eventHandler(event, configuration.generation);
    }
    void closeClient() {
        {
            std::lock_guard lock(state->lock);
            if (state->clientSocket == clientFd) state->clientSocket = -1;
        }
        shutdownAndClose(clientFd);
        clientFd = -1;
    }
    // Takes a waiting connection; false when the run was superseded meanwhile.
    bool acceptConnection();
    void readClient();
};

VideoReceiverService::VideoReceiverService(std::shared_ptr<Executor> queue)
    : queue_(queue ? std::move(queue) : std::make_shared<SerialQueue>("com.kavro.video.receiver")) {}

VideoReceiverService::~VideoReceiverService() {
    stop();
}

void VideoReceiverService::stop() {
    std::lock_guard lock(state_->lock);
    ++state_->runToken;
    // Wakes a loop blocked in poll; that loop closes the descriptors it owns.
    if (state_->listenSocket >= 0) shutdown(state_->listenSocket, SHUT_RDWR);
    if (state_->clientSocket >= 0) shutdown(state_->clientSocket, SHUT_RDWR);
    // The listener may belong to a run whose loop has not started: it is closed by
    // that run's task, and never shut down again under a number reused meanwhile.
    state_->listenSocket = -1;
}

void VideoReceiverService::start(VideoReceiverConfiguration configuration, PacketHandler packetHandler,
                                 EventHandler eventHandler) {
    stop();
    auto run = std::make_shared<Run>();
    run->state = state_;
    run->configuration = std::move(configuration);
    run->packetHandler = std::move(packetHandler);
    run->eventHandler = std::move(eventHandler);
    // Bound here rather than on the queue: once start returns the port is this
    // process's, so whoever tells the peer to connect knows it reaches this run.
    // (stop() above shut the previous run's listener down, which frees the
    // address for SO_REUSEADDR while its loop is still closing it.)
    run->listenFd = openListener(run->configuration);
    {
        std::lock_guard lock(state_->lock);
        run->token = ++state_->runToken;
        // A start right after this one shuts it down before its loop runs.
        state_->listenSocket = run->listenFd;
    }
    queue_->post([run] {
        if (run->isCurrent()) {
            receiveLoop(*run);
        } else {
            shutdownAndClose(run->listenFd);
        }
    });
}

bool VideoReceiverService::Run::acceptConnection() {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    int fd = accept4(listenFd, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
    if (fd < 0) return true;
    char text[INET_ADDRSTRLEN] = {};
    if (peer.sin_family != AF_INET || !inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text)) {
        shutdownAndClose(fd);
        return true;
    }
    const std::string address = text;
    if (address != configuration.expectedPeerIPAddress) {
        emit(VideoReceiverEvent::rejectedPeer(address));
        shutdownAndClose(fd);
        return true;
    }
    setIntSocketOption(fd, IPPROTO_TCP, TCP_NODELAY, 1);
    setIntSocketOption(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
    setIntSocketOption(fd, SOL_SOCKET, SO_RCVBUF, socketBufferBytes);
    setIntSocketOption(fd, SOL_SOCKET, SO_SNDBUF, socketBufferBytes);
    {
        std::lock_guard lock(state->lock);
        if (state->runToken != token) {
            shutdownAndClose(fd);
            return false;
        }
        state->clientSocket = fd;
    }
    clientFd = fd;
    framer.reset();
    emit(VideoReceiverEvent::accepted(address));
    return true;
}

void VideoReceiverService::Run::readClient() {
    ssize_t count = recv(clientFd, buffer.data(), buffer.size(), 0);
    // A stop that shut the socket down between the poll and this read is no peer close.
    if (count <= 0 && !isCurrent()) return;
    if (count == 0) {
        emit(VideoReceiverEvent::peerClosed());
        framer.reset();
        closeClient();
        return;
    }
    if (count < 0) {
        const int error = errno;
        if (error == EINTR || error == EAGAIN || error == EWOULDBLOCK) return;
        emit(VideoReceiverEvent::error("TCP video receive failed errno=" + std::to_string(error)));
        framer.reset();
        closeClient();
        return;
    }
    std::vector<VideoFrame> frames;
    try {
        frames = framer.append(ByteView(buffer.data(), static_cast<size_t>(count)));
    } catch (const WireCodingError& error) {
        emit(VideoReceiverEvent::error("Invalid TCP video stream: " + error.description()));
        framer.reset();
        closeClient();
        return;
    }
    for (auto& frame : frames) {
        if (!isCurrent()) return;
        packetHandler(std::move(frame), configuration.generation);
    }
}

void VideoReceiverService::receiveLoop(Run& run) {
    const auto& configuration = run.configuration;
    if (run.listenFd < 0) {
        run.emit(VideoReceiverEvent::error("Unable to listen on " + configuration.localIPAddress + ":" +
                                           std::to_string(configuration.port)));
        return;
    }
    {
        std::lock_guard lock(run.state->lock);
        if (run.state->runToken != run.token) {
            close(run.listenFd);
            return;
        }
    }
    run.emit(VideoReceiverEvent::listening(configuration.localIPAddress, configuration.port));

    while (run.isCurrent()) {
        if (run.clientFd < 0) {
            // While a client is connected the listener is not polled: a second
            // connection waits in the backlog until this one ends.
            if (!waitReadable(run.listenFd) || !run.isCurrent()) continue;
            if (!run.acceptConnection()) break;
            if (run.clientFd < 0) continue;
        }
        if (!waitReadable(run.clientFd) || !run.isCurrent()) continue;
        run.readClient();
    }

    {
        std::lock_guard lock(run.state->lock);
        if (run.state->listenSocket == run.listenFd) run.state->listenSocket = -1;
        if (run.clientFd >= 0 && run.state->clientSocket == run.clientFd) run.state->clientSocket = -1;
    }
    shutdownAndClose(run.clientFd);
    shutdownAndClose(run.listenFd);
    run.clientFd = run.listenFd = -1;
    run.emit(VideoReceiverEvent::stopped());
    run.framer.reset();
}

}  // namespace kavro
