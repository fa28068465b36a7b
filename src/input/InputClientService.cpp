#include "input/InputClientService.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/SleepWhile.h"
#include "base/Socket.h"
#include "base/ThreadPoolExecutor.h"
#include "runtime/Logger.h"
#include "wire/InputPacketStreamFramer.h"

namespace kavro {

namespace {

constexpr const char* logTag = "INPUT][TCP";

int writeRecord(int fd, const InputPacket& packet) {
    const Bytes bytes = encodeInputPacket(packet);
    return sendAll(fd, bytes.data(), bytes.size());
}

// One connection attempt; the connected, blocking socket or -1.
int openConnection(const InputClientConfiguration& configuration) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
        logMessage("ERROR", logTag, "socket failed errno=" + std::to_string(errno));
        return -1;
    }
    setIntSocketOption(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
    setIntSocketOption(fd, IPPROTO_TCP, TCP_NODELAY, 1);
    (void)setSocketTimeout(fd, SO_SNDTIMEO, InputClientService::sendTimeoutMilliseconds);
    setIntSocketOption(fd, SOL_SOCKET, SO_SNDBUF, InputClientService::sendBufferBytes);

    const auto local = parseIPv4(configuration.localIPAddress);
    if (!local) {
        shutdownAndClose(fd);
        return -1;
    }
    const sockaddr_in localAddress = ipv4SocketAddress(*local, 0);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&localAddress), sizeof localAddress) != 0) {
        logMessage("WARN", logTag,
                   "bind local=" + configuration.localIPAddress + " failed errno=" + std::to_string(errno));
        shutdownAndClose(fd);
        return -1;
    }
    const auto peer = parseIPv4(configuration.peerIPAddress);
    if (!peer) {
        shutdownAndClose(fd);
        return -1;
    }
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        shutdownAndClose(fd);
        return -1;
    }
    const sockaddr_in peerAddress = ipv4SocketAddress(*peer, configuration.port);
    bool connected = connect(fd, reinterpret_cast<const sockaddr*>(&peerAddress), sizeof peerAddress) == 0;
    if (!connected && errno == EINPROGRESS) {
        pollfd entry{fd, POLLOUT, 0};
        int error = 0;
        socklen_t length = sizeof error;
        connected = poll(&entry, 1, InputClientService::connectTimeoutMilliseconds) > 0 &&
                    getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
    }
    if (!connected || fcntl(fd, F_SETFL, flags) != 0) {
        shutdownAndClose(fd);
        return -1;
    }
    return fd;
}

}  // namespace

struct InputClientService::Run {
    std::shared_ptr<State> state;
    InputClientConfiguration configuration;
    uint64_t token = 0;
    EventHandler handler;
    int fd = -1;

    // Under stateLock.
    bool isCurrentLocked() const {
        return state->runToken == token && state->activeConfiguration.has_value();
    }
    bool isCurrent() const {
        std::lock_guard guard(state->stateLock);
        return isCurrentLocked();
    }
    void emit(const InputClientEvent& event) const {
        if (handler) handler(event, configuration.generation);
    }
    // Sleeps in short steps until the delay has passed or the run ended.
    void waitAfterFailure(double seconds) const {
        (void)sleepWhile(seconds, sleepStepSeconds, [this] { return isCurrent(); });
    }
    // Gives up this run's socket unless a stop took it already (then the stop closed it).
    void releaseSocket() {
        bool owned = false;
        {
            std::lock_guard guard(state->stateLock);
            if (isCurrentLocked() && state->socketDescriptor == fd) {
                state->socketDescriptor = -1;
                state->connected = false;
                owned = true;
            }
        }
        if (owned) shutdownAndClose(fd);
        fd = -1;
    }
    std::optional<InputPacket> nextPacket() const;
    // The reason the connection ended.
    std::string sendUntilLost();
};

InputClientService::InputClientService(std::shared_ptr<Executor> queue)
    : queue_(queue ? std::move(queue) : std::make_shared<SerialQueue>("com.kavro.input.client")) {}

InputClientService::~InputClientService() {
    stop();
}

void InputClientService::start(InputClientConfiguration configuration, EventHandler handler) {
    stop();
    auto run = std::make_shared<Run>();
    run->state = state_;
    run->configuration = configuration;
    run->handler = std::move(handler);
    {
        std::lock_guard guard(state_->stateLock);
        run->token = ++state_->runToken;
        state_->activeConfiguration = std::move(configuration);
        state_->connected = false;
        state_->socketDescriptor = -1;
    }
    {
        std::lock_guard guard(state_->queueLock);
        state_->pendingPackets.clear();
    }
    state_->queueCondition.notify_all();
    queue_->post([run] { connectionLoop(*run); });
}

void InputClientService::stop(const std::vector<InputPacket>& finalPackets) {
    int socket = -1;
    {
        std::lock_guard guard(state_->stateLock);
        ++state_->runToken;
        state_->activeConfiguration.reset();
        state_->connected = false;
        socket = state_->socketDescriptor;
        state_->socketDescriptor = -1;
    }
    {
        std::lock_guard guard(state_->queueLock);
        state_->pendingPackets.clear();
    }
    state_->queueCondition.notify_all();
    if (socket < 0) return;
    {
        std::lock_guard guard(state_->sendLock);
        const size_t count = std::min(finalPackets.size(), maxFinalPackets);
        for (size_t i = 0; i < count; ++i) {
            if (writeRecord(socket, finalPackets[i]) != 0) break;
        }
    }
    shutdownAndClose(socket);
}

bool InputClientService::enqueue(const std::vector<InputPacket>& packets, bool priority) {
    if (packets.empty()) return false;
    {
        std::lock_guard guard(state_->stateLock);
        if (!state_->activeConfiguration) return false;
    }
    {
        std::lock_guard guard(state_->queueLock);
        state_->pendingPackets.enqueue(packets, priority);
    }
    state_->queueCondition.notify_one();
    return true;
}

bool InputClientService::replaceQueue(const std::vector<InputPacket>& packets) {
    {
        std::lock_guard guard(state_->stateLock);
        if (!state_->activeConfiguration) return false;
    }
    {
        std::lock_guard guard(state_->queueLock);
        state_->pendingPackets.replace(packets);
    }
    state_->queueCondition.notify_all();
    return true;
}

bool InputClientService::isConnected() {
    std::lock_guard guard(state_->stateLock);
    return state_->connected;
}

size_t InputClientService::pendingCount() {
    std::lock_guard guard(state_->queueLock);
    return state_->pendingPackets.size();
}

std::optional<InputPacket> InputClientService::Run::nextPacket() const {
    std::unique_lock guard(state->queueLock);
    if (state->pendingPackets.empty() && isCurrent()) {
        state->queueCondition.wait_for(guard, std::chrono::duration<double>(idleWaitSeconds));
    }
    if (!isCurrent()) return std::nullopt;
    return state->pendingPackets.takeFirst();
}

std::string InputClientService::Run::sendUntilLost() {
    for (;;) {
        {
            std::lock_guard guard(state->stateLock);
            if (!isCurrentLocked() || state->socketDescriptor != fd) return "socket closed";
        }
        const auto packet = nextPacket();
        if (!packet) continue;
        std::lock_guard send(state->sendLock);
        {
            std::lock_guard guard(state->stateLock);
            // A record taken just before a stop is dropped: nothing is written after stop returns.
            if (!isCurrentLocked() || state->socketDescriptor != fd) return "socket closed";
        }
        const int error = writeRecord(fd, *packet);
        if (error != 0) return isCurrent() ? "send failed errno=" + std::to_string(error) : "socket closed";
    }
}

void InputClientService::connectionLoop(Run& run) {
    const auto& configuration = run.configuration;
    const std::string generation = std::to_string(configuration.generation.rawValue);
    int attempt = 0;
    while (run.isCurrent()) {
        attempt += 1;
        run.emit(InputClientEvent::connecting(attempt));
        const int fd = openConnection(configuration);
        if (fd < 0) {
            if (run.isCurrent()) run.emit(InputClientEvent::disconnected("connect failed"));
            run.waitAfterFailure(connectRetrySeconds);
            continue;
        }
        int previous = -1;
        {
            std::lock_guard guard(run.state->stateLock);
            if (!run.isCurrentLocked()) {
                shutdownAndClose(fd);
                break;
            }
            previous = run.state->socketDescriptor;
            run.state->socketDescriptor = fd;
            run.state->connected = false;
        }
        shutdownAndClose(previous);
        run.fd = fd;

        int helloError = 0;
        bool superseded = false;
        {
            std::lock_guard send(run.state->sendLock);
            {
                std::lock_guard guard(run.state->stateLock);
                // A stop took the socket and closed it: its number may belong to someone else now.
                superseded = !run.isCurrentLocked() || run.state->socketDescriptor != fd;
            }
            if (!superseded) {
                helloError = writeRecord(fd, InputPacket{static_cast<uint32_t>(InputPacketType::hello)});
            }
        }
        if (superseded) break;
        if (helloError != 0) {
            run.emit(InputClientEvent::disconnected("HELLO send failed"));
            run.releaseSocket();
            run.waitAfterFailure(reconnectSeconds);
            continue;
        }
        {
            std::lock_guard guard(run.state->stateLock);
            if (run.isCurrentLocked() && run.state->socketDescriptor == fd) run.state->connected = true;
        }
        run.emit(InputClientEvent::connected());
        logInfo(logTag, "connected generation=" + generation + " local=" + configuration.localIPAddress +
                            " peer=" + configuration.peerIPAddress + ":" +
                            std::to_string(configuration.port));

        const std::string reason = run.sendUntilLost();
        run.releaseSocket();
        if (run.isCurrent()) {
            run.emit(InputClientEvent::disconnected(reason));
            logMessage("WARN", logTag, "disconnected generation=" + generation + " reason=" + reason);
            run.waitAfterFailure(reconnectSeconds);
        }
    }
    run.emit(InputClientEvent::stopped());
}

}  // namespace kavro
