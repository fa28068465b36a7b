#include "transfer/clipboard/ClipboardConnectionService.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include "base/Clock.h"
#include "base/SleepWhile.h"
#include "base/Socket.h"
#include "runtime/Logger.h"
#include "startup/ProcessRole.h"
#include "wire/ClipboardStreamDeframer.h"
#include "wire/WireCodingError.h"

namespace kavro {

namespace {

constexpr const char* logTag = "CLIP][TCP";

std::string roleText(ClipboardConnectionRole role) {
    return role == ClipboardConnectionRole::server ? "server" : "client";
}

void applySocketOptions(int fd) {
    setIntSocketOption(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
    setIntSocketOption(fd, IPPROTO_TCP, TCP_NODELAY, 1);
    (void)setSocketTimeout(fd, SO_RCVTIMEO, ClipboardConnectionService::receiveTimeoutMilliseconds);
    setIntSocketOption(fd, SOL_SOCKET, SO_RCVBUF, ClipboardConnectionService::socketBufferBytes);
    setIntSocketOption(fd, SOL_SOCKET, SO_SNDBUF, ClipboardConnectionService::socketBufferBytes);
}

}  // namespace

struct ClipboardConnectionService::Run {
    std::shared_ptr<State> state;
    ClipboardConnectionConfiguration configuration;
    double packetProgressTimeoutSeconds = defaultPacketProgressTimeoutSeconds;
    uint64_t token = 0;
    EventHandler eventHandler;
    PacketHandler packetHandler;

    bool isCurrent() {
        std::lock_guard lock(state->stateLock);
        return state->runToken == token;
    }
    void emit(const ClipboardConnectionEvent& event) {
        if (eventHandler) eventHandler(event, configuration.generation);
    }
    // Up to `count` slices of 50 ms while the run stays current.
    void wait(int count) {
        constexpr double sliceSeconds = waitSliceMilliseconds / 1000.0;
        (void)sleepWhile(count * sliceSeconds, sliceSeconds, [this] { return isCurrent(); });
    }
    std::string peerText() const {
        return configuration.peerIPAddress + ":" + std::to_string(configuration.port);
    }

    void clientLoop();
    void serverLoop();
    // A connected socket, or -1 with errno set.
    int openClientConnection();
    int openListener();
    // Stores the socket as the connection's; false (and closed) when the run was replaced meanwhile.
    bool adoptConnection(int fd);
    // One connection taken from the listener: the expected peer's, or -1 (a stranger is refused).
    int acceptPeer(int listener);
    // Serves the socket until it ends; it is stored as the connection socket already. With a
    // listener, a newer connection of the peer ends it and is returned; otherwise -1.
    int runConnection(int fd, int listener);
    // Hands one packet up and waits until it has been let go; false when the connection
    // ended meanwhile.
    bool handOn(ClipboardPacket packet, int fd);
    bool isServing(int fd);
    // Takes the socket out of the state (when still there) and closes it once no write uses it.
    void releaseConnection(int fd);
};

ClipboardConnectionService::ClipboardConnectionService(double packetProgressTimeoutSeconds)
    : packetProgressTimeoutSeconds_(packetProgressTimeoutSeconds),
      workerQueue_(std::make_shared<SerialQueue>("com.kavro.clipboard.transport")),
      sendQueue_(std::make_shared<SerialQueue>("com.kavro.clipboard.send")) {}

ClipboardConnectionService::~ClipboardConnectionService() {
    stop();
    workerQueue_->stop();
    sendQueue_->stop();
}

void ClipboardConnectionService::stop() {
    std::lock_guard lock(state_->stateLock);
    ++state_->runToken;
    state_->activeConfiguration.reset();
    state_->eventHandler = nullptr;
    // Wakes a loop blocked in accept, receive or send; that loop closes what it owns.
    if (state_->listenSocket >= 0) ::shutdown(state_->listenSocket, SHUT_RDWR);
    if (state_->connectionSocket >= 0) ::shutdown(state_->connectionSocket, SHUT_RDWR);
    state_->listenSocket = -1;
    state_->connectionSocket = -1;
}

void ClipboardConnectionService::start(ClipboardConnectionConfiguration configuration,
                                       EventHandler eventHandler, PacketHandler packetHandler) {
    stop();
    auto run = std::make_shared<Run>();
    run->state = state_;
    run->configuration = configuration;
    run->packetProgressTimeoutSeconds = packetProgressTimeoutSeconds_;
    run->eventHandler = eventHandler;
    run->packetHandler = std::move(packetHandler);
    {
        std::lock_guard lock(state_->stateLock);
        run->token = ++state_->runToken;
        state_->activeConfiguration = std::move(configuration);
        state_->eventHandler = std::move(eventHandler);
    }
    workerQueue_->post([run] {
        if (run->configuration.role == ClipboardConnectionRole::server) {
            run->serverLoop();
        } else {
            run->clientLoop();
        }
    });
}

ClipboardSendResult ClipboardConnectionService::send(const ClipboardPacket& packet) {
    Bytes bytes;
    try {
        bytes = packet.encode();
    } catch (const WireCodingError& error) {
        return {false, error.description()};
    }
    uint64_t token = 0;
    EventHandler eventHandler;
    SessionGeneration generation;
    {
        std::lock_guard lock(state_->stateLock);
        if (!state_->activeConfiguration) return {false, "not started"};
        if (state_->connectionSocket < 0) return {false, "not connected"};
        if (state_->queuedBytes.load() + bytes.size() > sendQueueLimitBytes)
            return {false, "send queue full"};
        token = state_->runToken;
        eventHandler = state_->eventHandler;
        generation = state_->activeConfiguration->generation;
    }
    state_->queuedBytes += bytes.size();
    const uint32_t rawType = packet.header.rawType;
    const uint64_t transferID = packet.header.transferID;
    sendQueue_->post(
        [state = state_, bytes = std::move(bytes), token, eventHandler, generation, rawType, transferID] {
            std::string dropped;
            {
                std::unique_lock writing(state->sendLock);
                int fd = -1;
                {
                    std::lock_guard lock(state->stateLock);
                    if (state->runToken == token) fd = state->connectionSocket;
                }
                if (fd < 0) {
                    dropped = "not connected";
                } else if (const int error = sendAll(fd, bytes.data(), bytes.size()); error != 0) {
                    writing.unlock();
                    logMessage("WARN", logTag, "send failed errno=" + std::to_string(error));
                    dropped = "send failed errno=" + std::to_string(error);
                    std::lock_guard lock(state->stateLock);
                    if (state->connectionSocket == fd) {
                        state->connectionSocket = -1;
                        // The reading side sees the end and closes the descriptor.
                        ::shutdown(fd, SHUT_RDWR);
                    }
                }
            }
            state->queuedBytes -= bytes.size();
            if (dropped.empty()) return;
            logMessage("WARN", logTag,
                       "send dropped type=" + std::to_string(rawType) + " id=" + std::to_string(transferID) +
                           " bytes=" + std::to_string(bytes.size()) + " reason=" + dropped);
            if (eventHandler)
                eventHandler(ClipboardConnectionEvent::sendDropped(rawType, transferID, dropped), generation);
        });
    return {true, {}};
}

int ClipboardConnectionService::Run::openClientConnection() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) return -1;
    applySocketOptions(fd);
    const auto local = parseIPv4(configuration.localIPAddress);
    const auto peer = parseIPv4(configuration.peerIPAddress);
    if (!local || !peer) {
        shutdownAndClose(fd);
        errno = EINVAL;
        return -1;
    }
    const sockaddr_in localAddress = ipv4SocketAddress(*local, 0);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&localAddress), sizeof localAddress) != 0) {
        shutdownAndClose(fd);
        return -1;
    }
    const sockaddr_in peerAddress = ipv4SocketAddress(*peer, configuration.port);
    setNonBlocking(fd, true);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&peerAddress), sizeof peerAddress) != 0) {
        if (errno != EINPROGRESS) {
            shutdownAndClose(fd);
            return -1;
        }
        // Polled in slices so that a stop does not wait out the whole time-out.
        int waited = 0;
        for (;;) {
            pollfd entry{fd, POLLOUT, 0};
            const int ready = ::poll(&entry, 1, waitSliceMilliseconds);
            if (ready > 0) break;
            if (ready < 0 && errno != EINTR) {
                shutdownAndClose(fd);
                return -1;
            }
            waited += waitSliceMilliseconds;
            if (waited >= connectTimeoutMilliseconds || !isCurrent()) {
                shutdownAndClose(fd);
                errno = ETIMEDOUT;
                return -1;
            }
        }
        int pending = 0;
        socklen_t length = sizeof pending;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &length) != 0 || pending != 0) {
            if (pending != 0) errno = pending;
            shutdownAndClose(fd);
            return -1;
        }
    }
    setNonBlocking(fd, false);
    return fd;
}

void ClipboardConnectionService::Run::clientLoop() {
    emit(ClipboardConnectionEvent::starting(ClipboardConnectionRole::client));
    int64_t attempt = 0;
    while (isCurrent()) {
        emit(ClipboardConnectionEvent::connecting(++attempt));
        const int fd = openClientConnection();
        if (fd < 0) {
            const int error = errno;
            if (isCurrent())
                emit(ClipboardConnectionEvent::disconnected("connect failed errno=" + std::to_string(error)));
            wait(connectRetryWaits);
            continue;
        }
        if (!adoptConnection(fd)) break;
        runConnection(fd, -1);
        if (!isCurrent()) continue;
        wait(reconnectWaits);
    }
    emit(ClipboardConnectionEvent::stopped());
}

int ClipboardConnectionService::Run::openListener() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) return -1;
    applySocketOptions(fd);
    setIntSocketOption(fd, SOL_SOCKET, SO_REUSEADDR, 1);
    const auto local = parseIPv4(configuration.localIPAddress);
    if (!local) {
        shutdownAndClose(fd);
        errno = EINVAL;
        return -1;
    }
    const std::string where = configuration.localIPAddress + ":" + std::to_string(configuration.port) +
                              " pid=" + std::to_string(::getpid()) +
                              " role=" + std::string(processRoleName(currentProcessRole()));
    const sockaddr_in address = ipv4SocketAddress(*local, configuration.port);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        const int error = errno;
        logMessage("WARN", logTag,
                   "listener bind failed local=" + where + " errno=" + std::to_string(error) + " " +
                       std::strerror(error));
        shutdownAndClose(fd);
        errno = error;
        return -1;
    }
    if (::listen(fd, 1) != 0) {
        const int error = errno;
        logMessage("WARN", logTag,
                   "listener listen failed local=" + where + " errno=" + std::to_string(error) + " " +
                       std::strerror(error));
        shutdownAndClose(fd);
        errno = error;
        return -1;
    }
    return fd;
}

void ClipboardConnectionService::Run::serverLoop() {
    emit(ClipboardConnectionEvent::starting(ClipboardConnectionRole::server));
    while (isCurrent()) {
        const int listener = openListener();
        if (listener < 0) {
            const int error = errno;
            emit(ClipboardConnectionEvent::disconnected("listen failed errno=" + std::to_string(error)));
            wait(listenerRetryWaits);
            continue;
        }
        {
            std::lock_guard lock(state->stateLock);
            if (state->runToken != token) {
                shutdownAndClose(listener);
                break;
            }
            state->listenSocket = listener;
        }
        logInfo(logTag, "listening generation=" + std::to_string(configuration.generation.rawValue) +
                            " local=" + configuration.localIPAddress + ":" +
                            std::to_string(configuration.port));
        emit(ClipboardConnectionEvent::listening());

        int next = -1;
        for (;;) {
            {
                std::lock_guard lock(state->stateLock);
                if (state->runToken != token || state->listenSocket != listener) break;
            }
            const int fd = next >= 0 ? std::exchange(next, -1) : acceptPeer(listener);
            if (fd < 0) continue;
            if (!adoptConnection(fd)) break;
            next = runConnection(fd, listener);
        }
        if (next >= 0) shutdownAndClose(next);

        {
            std::lock_guard lock(state->stateLock);
            if (state->listenSocket == listener) state->listenSocket = -1;
        }
        shutdownAndClose(listener);
    }
    emit(ClipboardConnectionEvent::stopped());
}

int ClipboardConnectionService::Run::acceptPeer(int listener) {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    const int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
    if (fd < 0) {
        // The receive time-out ends a blocking accept with EAGAIN, a stop with EINVAL.
        if (errno != EINTR) wait(acceptRetryWaits);
        return -1;
    }
    applySocketOptions(fd);
    char text[INET_ADDRSTRLEN] = {};
    const std::string address =
        peer.sin_family == AF_INET && ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text) ? text : "";
    if (address != configuration.peerIPAddress) {
        logMessage("WARN", logTag,
                   "rejected unexpected peer=" + address + " expected=" + configuration.peerIPAddress);
        emit(ClipboardConnectionEvent::rejectedPeer(address));
        shutdownAndClose(fd);
        return -1;
    }
    return fd;
}

bool ClipboardConnectionService::Run::adoptConnection(int fd) {
    std::lock_guard lock(state->stateLock);
    if (state->runToken != token) {
        shutdownAndClose(fd);
        return false;
    }
    state->connectionSocket = fd;
    return true;
}

void ClipboardConnectionService::Run::releaseConnection(int fd) {
    {
        std::lock_guard lock(state->stateLock);
        if (state->connectionSocket == fd) state->connectionSocket = -1;
    }
    // Ends a write blocked on it, then waits for that write to leave before the number is freed.
    ::shutdown(fd, SHUT_RDWR);
    std::lock_guard writing(state->sendLock);
    ::close(fd);
}

bool ClipboardConnectionService::Run::isServing(int fd) {
    std::lock_guard lock(state->stateLock);
    return state->runToken == token && state->connectionSocket == fd;
}

bool ClipboardConnectionService::Run::handOn(ClipboardPacket packet, int fd) {
    if (!packetHandler) return true;
    auto shared = state;
    std::shared_ptr<void> handoff(new char(0), [shared](char* token) {
        delete token;
        std::lock_guard lock(shared->handoffLock);
        shared->handedOn.notify_all();
    });
    std::weak_ptr<void> watch = handoff;
    packetHandler(ReceivedClipboardPacket{std::move(packet), configuration.generation, std::move(handoff)});
    for (;;) {
        {
            std::unique_lock lock(state->handoffLock);
            if (state->handedOn.wait_for(lock, std::chrono::milliseconds(handoffWaitMilliseconds),
                                         [&] { return watch.expired(); })) {
                return true;
            }
        }
        if (!isServing(fd)) return false;
    }
}

int ClipboardConnectionService::Run::runConnection(int fd, int listener) {
    const SessionGeneration generation = configuration.generation;
    {
        ClipboardPacket hello;
        hello.header.rawType = 1;
        const Bytes bytes = hello.encode();
        std::unique_lock writing(state->sendLock);
        if (sendAll(fd, bytes.data(), bytes.size()) != 0) {
            writing.unlock();
            emit(ClipboardConnectionEvent::disconnected("HELLO send failed"));
            releaseConnection(fd);
            return -1;
        }
    }
    // Each line is written before its event, so whoever sees the event finds the line.
    logInfo(logTag, "connected generation=" + std::to_string(generation.rawValue) +
                        " role=" + roleText(configuration.role) + " local=" + configuration.localIPAddress +
                        " peer=" + peerText());
    emit(ClipboardConnectionEvent::connected());

    ClipboardStreamDeframer deframer;
    Bytes buffer(receiveBufferBytes);
    std::string reason = "peer closed";
    int replacement = -1;
    double lastProgress = systemClock().uptime();
    while (isServing(fd)) {
        pollfd entries[2] = {{fd, POLLIN, 0}, {listener, POLLIN, 0}};
        const int ready = ::poll(entries, listener >= 0 ? 2 : 1, receiveTimeoutMilliseconds);
        if (ready < 0 && errno != EINTR) {
            reason = "poll failed errno=" + std::to_string(errno);
            break;
        }
        // The peer's newer connection takes over: this one may be stalled, or dead without a word.
        if (ready > 0 && listener >= 0 && entries[1].revents != 0) {
            replacement = acceptPeer(listener);
            if (replacement >= 0) {
                reason = "replaced by a new connection";
                break;
            }
        }
        if (ready > 0 && entries[0].revents != 0) {
            const ssize_t count = ::recv(fd, buffer.data(), buffer.size(), 0);
            if (count == 0) break;
            if (count < 0) {
                const int error = errno;
                if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) continue;
                reason = "recv failed errno=" + std::to_string(error);
                break;
            }
            lastProgress = systemClock().uptime();
            std::vector<ClipboardPacket> packets;
            try {
                packets = deframer.append(ByteView(buffer.data(), static_cast<size_t>(count)));
            } catch (const WireCodingError& error) {
                emit(ClipboardConnectionEvent::protocolError(error.description()));
                reason = "protocol error: " + error.description();
                break;
            }
            bool serving = true;
            for (auto& packet : packets) {
                if (!(serving = handOn(std::move(packet), fd))) break;
            }
            if (!serving) break;
            // Waiting for a packet to be taken is not the peer's delay.
            lastProgress = systemClock().uptime();
            continue;
        }
        if (deframer.bufferedCount() > 0 &&
            systemClock().uptime() - lastProgress >= packetProgressTimeoutSeconds) {
            reason = "packet stalled bytes=" + std::to_string(deframer.bufferedCount());
            break;
        }
    }
    releaseConnection(fd);
    if (isCurrent()) {
        logMessage("WARN", logTag,
                   "disconnected generation=" + std::to_string(generation.rawValue) + " reason=" + reason);
        emit(ClipboardConnectionEvent::disconnected(reason));
    }
    return replacement;
}

}  // namespace kavro
