#include "input/InputServerService.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "base/SleepWhile.h"
#include "base/Socket.h"
#include "base/ThreadPoolExecutor.h"
#include "runtime/Logger.h"
#include "startup/ProcessRole.h"
#include "wire/InputPacketStreamFramer.h"
#include "wire/WireCodingError.h"

namespace kavro {

namespace {

constexpr const char* logTag = "INPUT][SERVER";
constexpr double sleepStepSeconds = 0.05;

// The peer sees a reset, not an orderly end.
void abortiveClose(int fd) {
    if (fd < 0) return;
    const linger immediate{1, 0};
    (void)setsockopt(fd, SOL_SOCKET, SO_LINGER, &immediate, sizeof immediate);
    close(fd);
}

std::string errorText(int error) {
    return std::to_string(error) + " " + std::strerror(error);
}

// One try; the listening socket, or -1 with the failure's text.
int openListener(const InputServerConfiguration& configuration, std::string& failure) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
        failure = "socket failed errno=" + std::to_string(errno);
        return -1;
    }
    // No SO_REUSEPORT: another process could bind the port beside this one and take the input.
    setIntSocketOption(fd, SOL_SOCKET, SO_REUSEADDR, 1);
    const auto address = parseIPv4(configuration.localIPAddress);
    if (!address) {
        abortiveClose(fd);
        failure = "invalid local IPv4 address " + configuration.localIPAddress;
        return -1;
    }
    const sockaddr_in local = ipv4SocketAddress(*address, configuration.port);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        const int error = errno;
        abortiveClose(fd);
        failure = "bind " + configuration.localIPAddress + ":" + std::to_string(configuration.port) +
                  " failed pid=" + std::to_string(getpid()) +
                  " role=" + std::string(processRoleName(currentProcessRole())) +
                  " errno=" + errorText(error);
        return -1;
    }
    if (listen(fd, InputServerService::listenBacklog) != 0) {
        const int error = errno;
        abortiveClose(fd);
        failure = "listen failed errno=" + errorText(error);
        return -1;
    }
    return fd;
}

std::string helloText(const char* format, SessionGeneration generation, int32_t tag, int32_t nonce,
                      int error = 0) {
    char text[160];
    if (error == 0) {
        std::snprintf(text, sizeof text, format, static_cast<unsigned long long>(generation.rawValue),
                      static_cast<unsigned>(tag), static_cast<unsigned>(inputHelloAckTag), nonce);
    } else {
        std::snprintf(text, sizeof text, format, static_cast<unsigned long long>(generation.rawValue),
                      static_cast<unsigned>(tag), nonce, error);
    }
    return text;
}

}  // namespace

struct InputServerService::Run {
    std::shared_ptr<State> state;
    InputServerConfiguration configuration;
    uint64_t token = 0;
    EventHandler eventHandler;
    RecordHandler recordHandler;
    RoomCheck hasRoom;
    InputPacketStreamFramer framer{inputServerBufferLimit};
    bool helloReceived = false;
    int listenFd = -1;
    int clientFd = -1;
    uint64_t connection = 0;  // changes with every client taken or dropped
    Bytes buffer = Bytes(readChunkBytes);

    bool isCurrent() const {
        std::lock_guard lock(state->stateLock);
        return state->runToken == token;
    }
    void emit(const InputServerEvent& event) const {
        if (eventHandler) eventHandler(event, configuration.generation);
    }
    void resetConnectionState() {
        framer = InputPacketStreamFramer(inputServerBufferLimit);
        helloReceived = false;
    }
    void dropClient() {
        {
            std::lock_guard lock(state->stateLock);
            if (state->clientSocket == clientFd) state->clientSocket = -1;
        }
        abortiveClose(clientFd);
        clientFd = -1;
        ++connection;
        resetConnectionState();
    }
    // Waits out the pause between listening attempts; false once the run is superseded.
    bool pauseBeforeRetry() const {
        return sleepWhile(listenRetrySeconds, sleepStepSeconds, [this] { return isCurrent(); });
    }
    void acceptConnection();
    void readClient();
    // False when the connection was dropped: the rest of the chunk is dropped with it.
    bool handleRecord(const InputPacket& packet);
};

InputServerService::InputServerService(std::shared_ptr<Executor> queue)
    : queue_(queue ? std::move(queue) : std::make_shared<SerialQueue>("com.kavro.input.server")) {}

InputServerService::~InputServerService() {
    stop();
}

void InputServerService::start(InputServerConfiguration configuration, EventHandler eventHandler,
                               RecordHandler recordHandler, RoomCheck hasRoom) {
    stop();
    auto run = std::make_shared<Run>();
    run->state = state_;
    run->configuration = std::move(configuration);
    run->eventHandler = std::move(eventHandler);
    run->recordHandler = std::move(recordHandler);
    run->hasRoom = std::move(hasRoom);
    // The first try is made here, so that once start returns a free port is this
    // process's; the loop retries while another process holds it. (stop() above
    // shut the previous listener down, which frees the address for SO_REUSEADDR.)
    std::string failure;
    run->listenFd = openListener(run->configuration, failure);
    {
        std::lock_guard lock(state_->stateLock);
        run->token = ++state_->runToken;
        // A start right after this one shuts it down before its loop runs.
        state_->listenSocket = run->listenFd;
    }
    queue_->post([run] {
        if (run->isCurrent()) {
            servingLoop(*run);
        } else {
            abortiveClose(run->listenFd);
        }
    });
}

void InputServerService::stop() {
    std::lock_guard lock(state_->stateLock);
    ++state_->runToken;
    // Wakes a loop blocked in poll without telling the peer anything: the loop
    // closes both descriptors abortively as it leaves.
    if (state_->listenSocket >= 0) shutdown(state_->listenSocket, SHUT_RDWR);
    if (state_->clientSocket >= 0) shutdown(state_->clientSocket, SHUT_RD);
    // The listener may belong to a run whose loop has not started: it is closed by
    // that run's task, and never shut down again under a number reused meanwhile.
    state_->listenSocket = -1;
}

void InputServerService::Run::acceptConnection() {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    const int fd = accept4(listenFd, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
    if (fd < 0) {
        // Out of descriptors the listener stays readable: pause instead of spinning.
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
            std::this_thread::sleep_for(std::chrono::duration<double>(sleepStepSeconds));
        }
        return;
    }
    char text[INET_ADDRSTRLEN] = {};
    if (peer.sin_family != AF_INET || !inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text)) {
        abortiveClose(fd);
        return;
    }
    const std::string address = text;
    if (address != configuration.expectedPeerIPAddress) {
        emit(InputServerEvent::rejectedPeer(address));
        abortiveClose(fd);
        return;
    }
    setIntSocketOption(fd, IPPROTO_TCP, TCP_NODELAY, 1);
    setIntSocketOption(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
    setIntSocketOption(fd, SOL_SOCKET, SO_RCVBUF, receiveBufferBytes);
    (void)setSocketTimeout(fd, SO_SNDTIMEO, acknowledgementTimeoutMilliseconds);
    int previous = -1;
    {
        std::lock_guard lock(state->stateLock);
        if (state->runToken != token) {
            abortiveClose(fd);
            return;
        }
        previous = clientFd;
        state->clientSocket = fd;
    }
    abortiveClose(previous);
    clientFd = fd;
    ++connection;
    resetConnectionState();
    emit(InputServerEvent::accepted(address));
}

void InputServerService::Run::readClient() {
    const ssize_t count = recv(clientFd, buffer.data(), buffer.size(), 0);
    // A stop shuts the socket down between the poll and this read: no peer close.
    if (count <= 0 && !isCurrent()) return;
    if (count == 0) {
        dropClient();
        emit(InputServerEvent::peerClosed("peer closed"));
        return;
    }
    if (count < 0) {
        const int error = errno;
        if (error == EINTR || error == EAGAIN || error == EWOULDBLOCK) return;
        dropClient();
        emit(InputServerEvent::peerClosed("recv failed errno=" + std::to_string(error)));
        return;
    }
    try {
        std::vector<InputPacket> records = framer.appendInputStreamBytes(ByteView(buffer.data(), count));
        // A backlog of moves never replays an old pointer path: each run of them keeps its newest.
        std::vector<InputPacket> reduced;
        reduced.reserve(records.size());
        for (const auto& record : records) appendCollapsingMoves(reduced, record);
        for (const auto& record : reduced) {
            if (!handleRecord(record)) return;
        }
    } catch (const InputPacketStreamError& error) {
        emit(InputServerEvent::error("Invalid input stream: " + error.description()));
        dropClient();
    } catch (const WireCodingError& error) {
        emit(InputServerEvent::error("Invalid input stream: " + error.description()));
        dropClient();
    }
}

bool InputServerService::Run::handleRecord(const InputPacket& packet) {
    if (packet.rawType != static_cast<uint32_t>(InputPacketType::hello)) {
        if (!helloReceived) throw InputPacketStreamError::packetBeforeHello();
        recordHandler(packet, configuration.generation);
        return true;
    }
    if (packet.x != inputHelloProtocolTag && packet.x != 0) {
        throw InputPacketStreamError::unsupportedHelloProtocol(packet.x);
    }
    const InputPacket acknowledgement{static_cast<uint32_t>(InputPacketType::hello), inputHelloAckTag, 0,
                                      packet.data1, 1};
    const Bytes bytes = encodeInputPacket(acknowledgement);
    const int error = sendAll(clientFd, bytes.data(), bytes.size());
    if (error != 0) {
        dropClient();
        emit(InputServerEvent::peerClosed("HELLO ACK send failed errno=" + std::to_string(error)));
        logMessage("WARN", logTag,
                   helloText("HELLO_ACK failed generation=%llu protocol=0x%08X nonce=%d errno=%d",
                             configuration.generation, packet.x, packet.data1, error));
        return false;
    }
    emit(InputServerEvent::hello());
    logInfo(logTag, helloText("HELLO_ACK generation=%llu protocol=0x%08X ack=0x%08X nonce=%d",
                              configuration.generation, packet.x, packet.data1));
    helloReceived = true;
    return true;
}

void InputServerService::servingLoop(Run& run) {
    std::optional<std::string> lastFailure;
    while (run.listenFd < 0) {
        if (!run.isCurrent()) return;
        std::string failure;
        run.listenFd = openListener(run.configuration, failure);
        if (run.listenFd >= 0) break;
        if (failure != lastFailure) {
            run.emit(InputServerEvent::retrying(failure));
            lastFailure = failure;
        }
        if (!run.pauseBeforeRetry()) return;
    }
    {
        std::lock_guard lock(run.state->stateLock);
        if (run.state->runToken != run.token) {
            abortiveClose(run.listenFd);
            return;
        }
        run.state->listenSocket = run.listenFd;
    }
    run.emit(InputServerEvent::listening(run.configuration.localIPAddress, run.configuration.port));

    while (run.isCurrent()) {
        const int client = run.clientFd;
        const uint64_t connection = run.connection;
        const bool full = client >= 0 && run.hasRoom && !run.hasRoom(maximumRecordsPerRead);
        const bool reading = client >= 0 && !full;
        pollfd entries[2] = {{run.listenFd, POLLIN, 0}, {client, POLLIN, 0}};
        const int result =
            poll(entries, reading ? 2 : 1, full ? roomWaitMilliseconds : pollTimeoutMilliseconds);
        if (result < 0) {
            if (errno == EINTR) continue;
            run.emit(InputServerEvent::error("Input TCP poll failed errno=" + std::to_string(errno)));
            break;
        }
        if (result == 0 || !run.isCurrent()) continue;
        if (entries[0].revents & (POLLIN | POLLERR | POLLHUP)) run.acceptConnection();
        // The connection polled may have been replaced meanwhile (and its number reused).
        if (reading && connection == run.connection && (entries[1].revents & (POLLIN | POLLERR | POLLHUP))) {
            run.readClient();
        }
    }

    {
        std::lock_guard lock(run.state->stateLock);
        if (run.state->listenSocket == run.listenFd) run.state->listenSocket = -1;
        if (run.clientFd >= 0 && run.state->clientSocket == run.clientFd) run.state->clientSocket = -1;
    }
    abortiveClose(run.clientFd);
    abortiveClose(run.listenFd);
    run.clientFd = run.listenFd = -1;
    run.emit(InputServerEvent::stopped());
}

}  // namespace kavro
