// The receiving half of the control channel: the listener with its wanted
// state and retries, the accept loop, one message per connection, the
// acknowledgements and the visibility gate.
#include "discovery/ControlService.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <utility>

#include "base/ProcessRunner.h"
#include "base/Socket.h"
#include "base/SynchronousTask.h"
#include "base/Text.h"
#include "base/ThreadPoolExecutor.h"
#include "discovery/ControlListenerReadyAddress.h"
#include "discovery/ControlSocketOperations.h"
#include "model/LinkPorts.h"
#include "runtime/DiagnosticMode.h"
#include "runtime/Logger.h"
#include "wire/WireCodingError.h"

namespace kavro {

namespace {

constexpr const char* tag = "CONTROL";
constexpr size_t readChunkBytes = 1024;
constexpr double portOwnerDiagnosticIntervalSeconds = 30.0;
constexpr double ignoredInputWindowSeconds = 60.0;
constexpr double rateLimitSeconds = 10.0;

std::string portText() {
    return std::to_string(ports::control);
}

}  // namespace

double ControlService::retryDelay(int64_t failureCount) {
    return std::min(0.5 + 0.25 * static_cast<double>(std::max<int64_t>(failureCount - 1, 0)), 2.0);
}

std::shared_ptr<ControlService> ControlService::create(MessageHandler messageHandler,
                                                       ControlServiceDependencies dependencies) {
    return std::shared_ptr<ControlService>(
        new ControlService(std::move(messageHandler), std::move(dependencies)));
}

ControlService::ControlService(MessageHandler messageHandler, ControlServiceDependencies dependencies)
    : listenerQueue_(std::move(dependencies.listenerQueue)),
      connectionQueue_(std::move(dependencies.connectionQueue)),
      senderQueue_(std::move(dependencies.senderQueue)),
      sockets_(std::move(dependencies.sockets)),
      sender_(sockets_),
      clock_(dependencies.clock != nullptr ? dependencies.clock : &systemClock()),
      portOwnerToolCandidates_(std::move(dependencies.portOwnerToolCandidates)),
      messageHandler_(std::move(messageHandler)),
      peerAdmission_(dependencies.peerAdmission ? std::move(dependencies.peerAdmission)
                                                : std::make_shared<LinkPeerAdmission>()) {
    if (!listenerQueue_) listenerQueue_ = std::make_shared<SerialQueue>("com.kavro.control.listener");
    if (!connectionQueue_) {
        connectionQueue_ =
            std::make_shared<ConcurrentQueue>("com.kavro.control.connections", maximumConcurrentConnections);
    }
    if (!senderQueue_) senderQueue_ = std::make_shared<SerialQueue>("com.kavro.control.sender");
    if (portOwnerToolCandidates_.empty()) portOwnerToolCandidates_ = lsofLocations;
}

ControlService::~ControlService() {
    listenerRetryWorkItem_.cancel();
    if (listenerSource_) listenerSource_->cancel();
    if (listenerDescriptor_ >= 0) {
        clearControlListenerReadyAddress(boundIPAddress_);
        sockets_->close(listenerDescriptor_);
    }
}

void ControlService::start() {
    std::weak_ptr<ControlService> weak = weak_from_this();
    listenerQueue_->post([weak] {
        auto self = weak.lock();
        if (!self || self->desiredRunning_) return;
        self->desiredRunning_ = true;
        logInfo(tag, "TCP server requested; waiting for active 10.* interface");
        self->startListener("service start");
    });
}

void ControlService::stop() {
    runSynchronously(*listenerQueue_, [this] {
        desiredRunning_ = false;
        listenerRetryWorkItem_.cancel();
        listenerRetryWorkItem_ = {};
        stopListener("service stop");
    });
}

void ControlService::updateLocalInterface(std::optional<LocalNetworkInterfaceSnapshot> interface) {
    std::weak_ptr<ControlService> weak = weak_from_this();
    listenerQueue_->post([weak, interface = std::move(interface)] {
        auto self = weak.lock();
        if (!self) return;
        const auto previous =
            self->localInterface_ ? std::optional(self->localInterface_->ipAddress) : std::nullopt;
        self->localInterface_ = interface;
        self->localInterfaceIndex_ = interface ? interface->interfaceIndex : 0;
        if (interface) {
            logInfo(tag, "local interface update name=" + interface->name + " ip=" + interface->ipAddress +
                             " mask=" + interface->subnetMask +
                             " index=" + std::to_string(interface->interfaceIndex));
        } else {
            logMessage("WARN", tag, "local interface cleared");
        }
        if (!self->desiredRunning_) return;
        if (!interface) {
            self->listenerRetryWorkItem_.cancel();
            self->listenerRetryWorkItem_ = {};
            self->stopListener("10.* interface unavailable");
            return;
        }
        if (!(previous == interface->ipAddress && self->boundIPAddress_ == interface->ipAddress)) {
            self->stopListener("bind address changed");
        }
        self->startListener("interface update");
    });
}

void ControlService::startListener(const std::string& trigger) {
    if (!desiredRunning_) return;
    if (!localInterface_ || !hasLinkPrefix(localInterface_->ipAddress)) {
        logInfo(tag, "TCP server wait reason=missing 10.* interface trigger=" + trigger);
        scheduleListenerRetry("waiting for interface", interfaceWaitSeconds);
        return;
    }
    const std::string address = localInterface_->ipAddress;
    const uint32_t index = localInterface_->interfaceIndex;
    if (listenerDescriptor_ >= 0 && boundIPAddress_ == address) return;
    if (listenerDescriptor_ >= 0 || listenerSource_) stopListener("listener rebuild");

    const int fd = sockets_->openSocket(SOCK_STREAM);
    if (fd < 0) {
        const auto error = ControlSocketError::system("socket", errno);
        logMessage("ERROR", tag, "TCP server socket failed error=" + error.localizedDescription());
        scheduleListenerRetry("socket failed", retryDelay(bindFailureCount_));
        return;
    }
    try {
        if (sockets_->setIntOption(fd, SOL_SOCKET, SO_REUSEADDR, 1) != 0) {
            throw ControlSocketError::system("setsockopt(" + std::to_string(SO_REUSEADDR) + ")", errno);
        }
        if (index != 0 && sockets_->bindToInterface(fd, index) != 0) {
            throw ControlSocketError::system("setsockopt(IP_BOUND_IF)", errno);
        }
        auto parsed = parseIPv4(address);
        if (!parsed) throw ControlSocketError::message("invalid control bind address " + address);
        if (sockets_->bind(fd, ipv4SocketAddress(*parsed, ports::control)) != 0) {
            throw ControlSocketError::system("bind " + address + ":" + portText(), errno);
        }
        if (sockets_->listen(fd, listenBacklog) != 0) throw ControlSocketError::system("listen", errno);
        const int flags = sockets_->statusFlags(fd);
        if (flags < 0 || sockets_->setStatusFlags(fd, flags | O_NONBLOCK) != 0) {
            throw ControlSocketError::system("fcntl(O_NONBLOCK)", errno);
        }
    } catch (const ControlSocketError& error) {
        sockets_->close(fd);
        listenerDescriptor_ = -1;
        listenerSource_.reset();
        boundIPAddress_.reset();
        bindFailureCount_ += 1;
        logRateLimited("ERROR", tag,
                       "TCP server start failed attempt=" + std::to_string(bindFailureCount_) +
                           " local=" + address + ":" + portText() + " error=" + error.localizedDescription(),
                       rateLimitSeconds,
                       "control-listener-bind-" + address + "-" + std::to_string(error.code.value_or(-1)));
        if (error.code == EADDRINUSE) runPortOwnerDiagnostic();
        scheduleListenerRetry(error.localizedDescription(), retryDelay(bindFailureCount_));
        return;
    }

    listenerDescriptor_ = fd;
    boundIPAddress_ = address;
    bindFailureCount_ = 0;
    listenerRetryWorkItem_.cancel();
    listenerRetryWorkItem_ = {};
    std::weak_ptr<ControlService> weak = weak_from_this();
    listenerSource_ = sockets_->watchReadable(fd, listenerQueue_, [weak] {
        if (auto self = weak.lock()) self->acceptPendingConnections();
    });
    setControlListenerReadyAddress(address);
    logInfo(tag, "TCP server started local=" + address + ":" + portText() +
                     " descriptor=" + std::to_string(fd) + " interface=" + localInterface_->name +
                     " index=" + std::to_string(index) + " trigger=" + trigger);
}

void ControlService::stopListener(const std::string& reason) {
    listenerRetryWorkItem_.cancel();
    listenerRetryWorkItem_ = {};
    auto source = std::move(listenerSource_);
    const int descriptor = std::exchange(listenerDescriptor_, -1);
    const auto bound = std::exchange(boundIPAddress_, std::nullopt);
    clearControlListenerReadyAddress(bound);
    if (source) source->cancel();
    if (descriptor < 0) return;
    sockets_->shutdown(descriptor, SHUT_RDWR);
    sockets_->close(descriptor);
    logInfo(tag, "TCP server stopped local=" + bound.value_or("-") + ":" + portText() +
                     " descriptor=" + std::to_string(descriptor) + " reason=" + reason);
}

void ControlService::scheduleListenerRetry(const std::string& reason, double delay) {
    if (!desiredRunning_) return;
    listenerRetryWorkItem_.cancel();
    std::weak_ptr<ControlService> weak = weak_from_this();
    listenerRetryWorkItem_ = listenerQueue_->postAfter(delay, [weak, reason] {
        auto self = weak.lock();
        if (!self) return;
        self->listenerRetryWorkItem_ = {};
        self->startListener("retry: " + reason);
    });
    logRateLimited("WARN", tag,
                   "TCP server retry scheduled delay_ms=" +
                       std::to_string(static_cast<int64_t>(delay * 1000)) + " reason=" + reason,
                   rateLimitSeconds, "control-listener-retry");
}

void ControlService::acceptPendingConnections() {
    for (;;) {
        if (!desiredRunning_ || listenerDescriptor_ < 0) return;
        sockaddr_in peer{};
        const int fd = sockets_->accept(listenerDescriptor_, peer);
        if (fd < 0) {
            const int error = errno;
            if (error == EAGAIN || error == EWOULDBLOCK) return;
            logMessage("WARN", tag,
                       "accept failed errno=" + std::to_string(error) + " " + std::strerror(error));
            return;
        }
        const int flags = sockets_->statusFlags(fd);
        if (flags >= 0) sockets_->setStatusFlags(fd, flags & ~O_NONBLOCK);
        const std::string address = peer.sin_family == AF_INET ? ipv4String(peer.sin_addr) : std::string();
        if (!hasLinkPrefix(address)) {
            logMessage("WARN", tag, "rejected non-10 peer");
            sockets_->close(fd);
            continue;
        }
        const uint64_t serial = ++nextConnectionSerial_;
        if (!admitConnection(serial, address, fd)) {
            logRateLimited("WARN", tag, "control connection refused: limit reached ip=" + address,
                           rateLimitSeconds, "control-connection-refused");
            sockets_->close(fd);
            continue;
        }
        logInfo(tag, "accepted source=" + address + ":" + std::to_string(ntohs(peer.sin_port)) +
                         " descriptor=" + std::to_string(fd));
        std::weak_ptr<ControlService> weak = weak_from_this();
        auto sockets = sockets_;
        connectionQueue_->post([weak, sockets, serial, fd, address] {
            auto self = weak.lock();
            if (!self) {
                sockets->close(fd);
                return;
            }
            self->handleControlConnection(serial, fd, address);
        });
    }
}

// Each connection holds a worker while its message is read, so at most eight are
// read at once. When all are taken, a host that discovery lists (or the session
// peer) takes the place of the oldest stranger; a stranger is refused.
bool ControlService::admitConnection(uint64_t serial, const std::string& address, int descriptor) {
    const bool known = peerAdmission_->isKnownAddress(address, clock_->uptime());
    std::optional<uint64_t> evicted;
    {
        std::lock_guard lock(connectionsLock_);
        const auto live = std::count_if(connections_.begin(), connections_.end(),
                                        [](const auto& entry) { return !entry.second.cutReason; });
        if (live >= maximumConcurrentConnections) {
            if (!known) return false;
            for (const auto& [other, connection] : connections_) {
                if (!connection.known && connection.reading && !connection.cutReason) {
                    evicted = other;  // the table is ordered by serial: the oldest first
                    break;
                }
            }
            if (!evicted) return false;
        }
        connections_[serial] = ActiveConnection{address, descriptor, known};
    }
    if (evicted) cutConnection(*evicted, "evicted for=" + address);
    std::weak_ptr<ControlService> weak = weak_from_this();
    TimerHandle deadline = listenerQueue_->postAfter(messageDeadlineSeconds, [weak, serial] {
        if (auto self = weak.lock()) self->cutConnection(serial, "deadline");
    });
    std::lock_guard lock(connectionsLock_);
    const auto connection = connections_.find(serial);
    if (connection != connections_.end()) {
        connection->second.deadline = deadline;
    } else {
        deadline.cancel();
    }
    return true;
}

void ControlService::cutConnection(uint64_t serial, const std::string& reason) {
    std::lock_guard lock(connectionsLock_);
    const auto connection = connections_.find(serial);
    if (connection == connections_.end() || !connection->second.reading || connection->second.cutReason)
        return;
    connection->second.cutReason = reason;
    // Wakes the worker's read; only the worker closes the descriptor, after it left the table.
    sockets_->shutdown(connection->second.descriptor, SHUT_RDWR);
}

std::optional<std::string> ControlService::finishReading(uint64_t serial) {
    std::lock_guard lock(connectionsLock_);
    const auto connection = connections_.find(serial);
    if (connection == connections_.end()) return std::nullopt;
    connection->second.reading = false;
    connection->second.deadline.cancel();
    return connection->second.cutReason;
}

void ControlService::forgetConnection(uint64_t serial) {
    std::lock_guard lock(connectionsLock_);
    const auto connection = connections_.find(serial);
    if (connection == connections_.end()) return;
    connection->second.deadline.cancel();
    connections_.erase(connection);
}

void ControlService::handleControlConnection(uint64_t serial, int descriptor, const std::string& address) {
    std::string received;
    std::string errorText;
    try {
        // SIGPIPE: every write uses MSG_NOSIGNAL (there is no per-socket option on Linux).
        setReceiveTimeout(descriptor, static_cast<int>(receiveTimeoutSeconds * 1000),
                          "setsockopt(SO_RCVTIMEO)");
        received = receiveUntilMarker(descriptor, readChunkBytes, readLimitBytes, "recv", true);
    } catch (const ControlSocketError& error) {
        errorText = error.plainText();
    }
    if (const auto cut = finishReading(serial)) {
        const std::string kind = cut->substr(0, cut->find(' '));
        logRateLimited("WARN", tag,
                       "control connection closed ip=" + address +
                           " bytes=" + std::to_string(received.size()) + " reason=" + *cut,
                       rateLimitSeconds, "control-connection-" + kind);
        forgetConnection(serial);
        sockets_->close(descriptor);
        return;
    }
    // Cut at the limit, the text would decode as some other message.
    if (errorText.empty() && received.size() > readLimitBytes) {
        errorText = "message longer than " + std::to_string(readLimitBytes) + " bytes";
    }
    if (errorText.empty()) {
        try {
            processControlMessage(descriptor, received, address);
        } catch (const ControlSocketError& error) {
            errorText = error.plainText();
        } catch (const WireCodingError& error) {
            errorText = error.description();
        }
    }
    if (!errorText.empty()) logIgnoredControlData(errorText, received, address);
    forgetConnection(serial);
    sockets_->close(descriptor);
}

void ControlService::processControlMessage(int descriptor, const std::string& received,
                                           const std::string& address) {
    if (received.empty()) {
        logMessage("WARN", tag, "empty TCP control connection ip=" + address);
        return;
    }
    if (isDiagnosticModeEnabled()) {
        logInfo("CONTROL][RAW", "recv ip=" + address + " bytes=" + std::to_string(received.size()) +
                                    " text=" + truncatedLogText(received, 1200) +
                                    " hex=" + hexPreview(received, 64));
    }
    if (sanitizedUTF8(received) != received) throw WireCodingError::invalidUTF8();
    const auto message = DiscoveryControlMessage::decode(received);
    logInfo(tag, "received verb=" + std::string(message.verb()) + " ip=" + address +
                     " bytes=" + std::to_string(received.size()));
    bool deliver = true;
    if (const auto* visibility = std::get_if<DiscoveryControlMessage::VideoVisibility>(&message.payload)) {
        VideoVisibilityGate::Outcome outcome;
        {
            std::lock_guard lock(visibilityLock_);
            outcome = visibilityGate_.recordVisibilityReport(address, visibility->viewSequence,
                                                             visibility->hidden, clock_->uptime());
        }
        const bool accepted = outcome != VideoVisibilityGate::Outcome::rejected;
        deliver = outcome == VideoVisibilityGate::Outcome::delivered;
        const int64_t written = sendAll(
            DiscoveryControlMessage::visibilityAckText(visibility->viewSequence, accepted), descriptor);
        logInfo("CONTROL][VISIBILITY][RX_ACK", "ip=" + address + " hidden=" + flagText(visibility->hidden) +
                                                   " view_seq=" + std::to_string(visibility->viewSequence) +
                                                   " accepted=" + flagText(accepted) + " delivered=" +
                                                   flagText(deliver) + " bytes=" + std::to_string(written));
    } else if (const auto* quality = std::get_if<DiscoveryControlMessage::VideoQuality>(&message.payload)) {
        {
            std::lock_guard lock(visibilityLock_);
            deliver = visibilityGate_.acceptQualitySequence(address, quality->sequence);
        }
        const int64_t written =
            sendAll(DiscoveryControlMessage::qualityAckText(quality->sequence, quality->quality, deliver),
                    descriptor);
        logInfo("VIDEO][QUALITY][RX_ACK",
                "ip=" + address + " quality=" + std::to_string(static_cast<int>(quality->quality)) +
                    " quality_seq=" + std::to_string(quality->sequence) + " accepted=" + flagText(deliver) +
                    " bytes=" + std::to_string(written));
    } else if (const auto* request = std::get_if<DiscoveryControlMessage::ControlRequest>(&message.payload)) {
        // A request hands this machine's screen to its sender: only a host discovery lists.
        if (!peerAdmission_->admits(address, request->identity.id, clock_->uptime())) {
            logRateLimited(
                "WARN", tag,
                "refused control request from unlisted peer ip=" + address + " id=" + request->identity.id,
                rateLimitSeconds, "control-unlisted-request");
            deliver = false;
        }
    }
    if (deliver && messageHandler_) messageHandler_({address, message});
}

void ControlService::logIgnoredControlData(const std::string& errorText, const std::string& received,
                                           const std::string& address) {
    const std::string signature = errorText + "|" + hexPreview(received, 32);
    const double now = clock_->uptime();
    int64_t suppressed = 0;
    {
        std::lock_guard lock(decodeErrorLock_);
        if (signature == lastDecodeErrorSignature_ &&
            now - lastDecodeErrorLogUptime_ < ignoredInputWindowSeconds) {
            suppressedDecodeErrorCount_ += 1;
            return;
        }
        suppressed = suppressedDecodeErrorCount_;
        lastDecodeErrorSignature_ = signature;
        lastDecodeErrorLogUptime_ = now;
        suppressedDecodeErrorCount_ = 0;
    }
    logMessage("WARN", "CONTROL][DECODE",
               "ignored ip=" + address + " error=" + errorText + " bytes=" + std::to_string(received.size()) +
                   " suppressed=" + std::to_string(suppressed) + " text=" + truncatedLogText(received, 320) +
                   " hex=" + hexPreview(received, 64));
}

void ControlService::runPortOwnerDiagnostic() {
    const double now = clock_->uptime();
    if (now - lastPortOwnerDiagnosticUptime_ < portOwnerDiagnosticIntervalSeconds) return;
    lastPortOwnerDiagnosticUptime_ = now;
    connectionQueue_->post([candidates = portOwnerToolCandidates_] {
        const auto tool = firstExecutable(candidates);
        if (!tool) {
            logMessage("WARN", tag, "TCP " + portText() + " owner diagnostic unavailable tool=lsof-missing");
            return;
        }
        ProcessOptions options;
        options.mergeStandardError = true;
        const auto result = runProcess({*tool, "-nP", "-iTCP:" + portText(), "-sTCP:LISTEN"}, options);
        if (!result.launched) {
            logMessage("WARN", tag,
                       "port owner diagnostic failed error=" + std::string(std::strerror(result.spawnError)));
            return;
        }
        std::string output = result.standardOutput;
        if (sanitizedUTF8(output) != output) output.clear();
        output = trimmed(output);
        output = output.empty() ? "<none>" : join(split(output, '\n'), " | ");
        logMessage("WARN", tag,
                   "TCP " + portText() + " owner diagnostic status=" + std::to_string(result.exitStatus) +
                       " output=" + output);
    });
}

void ControlService::setActiveVisibilityPeer(const std::optional<std::string>& address) {
    const double now = clock_->uptime();
    std::optional<VideoVisibilityGate::Baseline> baseline;
    {
        std::lock_guard lock(visibilityLock_);
        baseline = visibilityGate_.setActivePeer(address, now);
    }
    logInfo(
        "CONTROL][VISIBILITY][PEER",
        "active_peer=" + address.value_or("-") +
            " baseline_seq=" + std::to_string(baseline ? baseline->viewSequence : 0) +
            " baseline_hidden=" + (baseline ? flagText(baseline->hidden) : std::string("-1")) +
            " baseline_age_ms=" + std::to_string(baseline ? std::llround(baseline->ageSeconds * 1000) : 0));
}

void ControlService::send(const DiscoveryControlMessage& message, const std::string& peer,
                          bool allowUDPFallback, SendCompletion completion) {
    std::weak_ptr<ControlService> weak = weak_from_this();
    senderQueue_->post([weak, message, peer, allowUDPFallback, completion = std::move(completion)] {
        auto self = weak.lock();
        if (!self) return;
        const auto result = [&]() -> std::variant<SendResult, ControlSocketError> {
            try {
                return self->sender_.send(message, peer, self->currentInterfaceIndex(), allowUDPFallback);
            } catch (const ControlSocketError& error) {
                return error;
            }
        }();
        if (completion) completion(result);
    });
}

void ControlService::sendVideoQuality(const DiscoveryControlMessage& message, const std::string& peer,
                                      uint64_t sequence, VideoQualityMode quality,
                                      QualityCompletion completion) {
    std::weak_ptr<ControlService> weak = weak_from_this();
    senderQueue_->post([weak, message, peer, sequence, quality, completion = std::move(completion)] {
        auto self = weak.lock();
        if (!self) return;
        const auto result = [&]() -> std::variant<bool, ControlSocketError> {
            try {
                return self->sender_.sendVideoQuality(message, peer, self->currentInterfaceIndex(), sequence,
                                                      quality);
            } catch (const ControlSocketError& error) {
                return error;
            }
        }();
        if (completion) completion(result);
    });
}

uint32_t ControlService::currentInterfaceIndex() {
    uint32_t index = 0;
    runSynchronously(*listenerQueue_, [&] { index = localInterfaceIndex_; });
    return index;
}

}  // namespace kavro
