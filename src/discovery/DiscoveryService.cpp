#include "discovery/DiscoveryService.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <utility>

#include "base/Socket.h"
#include "base/Text.h"
#include "base/ThreadPoolExecutor.h"
#include "discovery/ControlListenerReadyAddress.h"
#include "discovery/LinkInterfaceChoice.h"
#include "discovery/NetworkRecoveryRecord.h"
#include "model/LinkPorts.h"
#include "runtime/DiagnosticMode.h"
#include "runtime/Logger.h"
#include "wire/WireCodingError.h"

namespace kavro {

namespace {

constexpr const char* tag = "DISCOVERY";
constexpr double interfaceCheckIntervalSeconds = 1.0;
constexpr double heartbeatIntervalSeconds = 30.0;
constexpr double diagnosticHeartbeatIntervalSeconds = 5.0;
constexpr double broadcastErrorRepeatSeconds = 5.0;
constexpr double silenceWarningAfterSeconds = 6.0;
constexpr double silenceWarningRepeatSeconds = 15.0;

std::string candidateDescription(const NetworkInterfaceCandidate& c) {
    return "name=" + c.name + ",display=" + c.displayName + ",ip=" + c.ipAddress + ",mask=" + c.subnetMask +
           ",index=" + std::to_string(c.interfaceIndex) + ",kind=" + rawString(c.kind) +
           ",up=" + flagText(c.isUp) + ",running=" + flagText(c.isRunning) +
           ",loopback=" + flagText(c.isLoopback) + ",p2p=" + flagText(c.isPointToPoint);
}

LocalNetworkInterfaceSnapshot snapshotOf(const NetworkInterfaceCandidate& c) {
    return {c.name, c.displayName, c.ipAddress, c.subnetMask, c.interfaceIndex};
}

}  // namespace

std::shared_ptr<DiscoveryService> DiscoveryService::create(PeerIdentity localIdentity,
                                                           StateHandler stateHandler,
                                                           ControlMessageHandler controlMessageHandler,
                                                           DiscoveryServiceDependencies dependencies) {
    return std::shared_ptr<DiscoveryService>(
        new DiscoveryService(std::move(localIdentity), std::move(stateHandler),
                             std::move(controlMessageHandler), std::move(dependencies)));
}

DiscoveryService::DiscoveryService(PeerIdentity localIdentity, StateHandler stateHandler,
                                   ControlMessageHandler controlMessageHandler,
                                   DiscoveryServiceDependencies dependencies)
    : queue_(std::move(dependencies.queue)),
      interfaceProvider_(std::move(dependencies.interfaceProvider)),
      sockets_(std::move(dependencies.sockets)),
      saveInterface_(std::move(dependencies.saveInterface)),
      peerAdmission_(std::move(dependencies.peerAdmission)),
      localIdentity_(std::move(localIdentity)),
      stateHandler_(std::move(stateHandler)),
      controlMessageHandler_(std::move(controlMessageHandler)) {
    if (!queue_) queue_ = std::make_shared<SerialQueue>("com.kavro.discovery");
    if (!saveInterface_) saveInterface_ = saveLoginWindowKavroInterface;
    if (!peerAdmission_) peerAdmission_ = std::make_shared<LinkPeerAdmission>();
    peerRegistry_.localIdentityID = localIdentity_.id;
    rawPacketLogBudget_ = isDiagnosticModeEnabled() ? 20 : 8;
}

DiscoveryService::~DiscoveryService() {
    // Normally stop() has closed everything; an owner that skipped it must not leak descriptors.
    if (readSource_) readSource_->cancel();
    if (legacyReadSource_) legacyReadSource_->cancel();
    for (int fd : {socketDescriptor_, legacySocketDescriptor_, transmitSocketDescriptor_}) {
        if (fd >= 0) sockets_->close(fd);
    }
}

double DiscoveryService::uptime() const {
    return queue_->clock().uptime();
}

void DiscoveryService::start() {
    std::weak_ptr<DiscoveryService> weak = weak_from_this();
    queue_->post([weak] {
        auto self = weak.lock();
        if (!self || self->running_) return;
        self->running_ = true;
        logInfo(tag,
                "service start local_id=" + self->localIdentity_.id + " name=" + self->localIdentity_.name);
        self->timerActive_ = true;
        self->scheduleTick(++self->timerGeneration_, self->uptime());
    });
}

// A repeating timer on fixed deadlines; a new generation silences the old one.
void DiscoveryService::scheduleTick(uint64_t timerGeneration, double deadline) {
    std::weak_ptr<DiscoveryService> weak = weak_from_this();
    queue_->postAfter(std::max(deadline - uptime(), 0.0), [weak, timerGeneration, deadline] {
        auto self = weak.lock();
        if (!self || !self->timerActive_ || self->timerGeneration_ != timerGeneration) return;
        self->tick();
        if (self->timerActive_ && self->timerGeneration_ == timerGeneration) {
            double next = deadline + tickIntervalSeconds;
            const double now = self->uptime();
            while (next < now) next += tickIntervalSeconds;
            self->scheduleTick(timerGeneration, next);
        }
    });
}

void DiscoveryService::tick() {
    if (!running_) return;
    const double now = uptime();
    closeIgnoredDatagramWindow(now);
    if (!activeInterface_ || now - lastInterfaceCheckUptime_ >= interfaceCheckIntervalSeconds) {
        lastInterfaceCheckUptime_ = now;
        selectDiscoveryInterface();
        if (!activeInterface_) return;
    }
    if (socketDescriptor_ < 0) return;
    if (socketOpenedUptime_ > 0 && now - socketOpenedUptime_ < initialAdvertisementHoldoff) {
        if (!didLogInitialAdvertisementHoldoff_) {
            didLogInitialAdvertisementHoldoff_ = true;
            logInfo(tag, "initial advertisement held until desktop control listener settles holdoff_ms=350");
        }
        return;
    }
    auto ready = controlListenerReadyAddress();
    if (!ready || *ready != activeInterface_->ipAddress) {
        if (!didLogControlListenerWait_) {
            didLogControlListenerWait_ = true;
            logInfo(tag, "advertisement held until TCP control listener ready local=" +
                             activeInterface_->ipAddress + ":" + std::to_string(ports::control));
        }
        return;
    }
    didLogControlListenerWait_ = false;
    broadcastDiscover();
    warnIfSilent(now);
    const double heartbeatInterval =
        isDiagnosticModeEnabled() ? diagnosticHeartbeatIntervalSeconds : heartbeatIntervalSeconds;
    if (now - lastHeartbeatUptime_ >= heartbeatInterval) {
        lastHeartbeatUptime_ = now;
        const auto& a = *activeInterface_;
        logInfo(tag, "heartbeat interface=" + a.name + " " + a.ipAddress + "/" + a.subnetMask +
                         " tx_fixed=" + std::to_string(counters_.fixedBroadcastCount) +
                         " tx_directed=" + std::to_string(counters_.directedBroadcastCount) +
                         " tx_limited=" + std::to_string(counters_.limitedBroadcastCount) +
                         " tx_c24=" + std::to_string(counters_.classCBroadcastCount) +
                         " rx_total=" + std::to_string(counters_.receivedDatagramCount) +
                         " rx_accepted=" + std::to_string(counters_.receivedPacketCount) +
                         " discovery=" + std::to_string(counters_.receivedDiscoveryCount) +
                         " peers=" + std::to_string(peerRegistry_.entries.size()));
    }
    expirePeers(now);
}

void DiscoveryService::selectDiscoveryInterface() {
    const auto candidates = interfaceCandidates(*interfaceProvider_);
    std::vector<std::string> descriptions;
    for (const auto& candidate : candidates) descriptions.push_back(candidateDescription(candidate));
    const std::string summary = join(descriptions, " | ");
    if (summary != lastCandidatesSummary_) {
        lastCandidatesSummary_ = summary;
        logInfo(tag,
                "interface candidates count=" + std::to_string(candidates.size()) + " [" + summary + "]");
    }

    const auto chosen = preferredDiscoveryCandidate(candidates);
    if (!chosen && !activeInterface_) {
        if (didReportMissingInterface_) return;
        didReportMissingInterface_ = true;
        std::vector<std::string> linkCandidates;
        for (const auto& c : candidates) {
            if (hasLinkPrefix(c.ipAddress))
                linkCandidates.push_back(c.name + ":" + c.ipAddress + ":" + rawString(c.kind));
        }
        logInfo(tag, "no eligible 10.* ethernet interface candidates=[" + join(linkCandidates, ",") + "]");
        deliverState({});
        return;
    }
    if (chosen == activeInterface_ && socketDescriptor_ >= 0) return;

    didReportMissingInterface_ = false;
    const auto old = activeInterface_;
    if (old && old != chosen) {
        logInfo(tag, "interface removed/changed name=" + old->name + " ip=" + old->ipAddress);
    }
    closeSockets();
    activeInterface_ = chosen;
    if (old != chosen) {
        lastSilentWarningUptime_ = 0;
        std::vector<DiscoveredPeerSnapshot> removed;
        for (auto& entry : peerRegistry_.entries) removed.push_back(std::move(entry.peer));
        peerRegistry_.entries.clear();
        for (const auto& peer : sortedPeers(std::move(removed))) {
            logInfo(tag, "removed peer after interface change name=" + peerLogName(peer) +
                             " ip=" + peer.ipAddress);
        }
        registryChanged();
    }
    if (!chosen) {
        deliverState({});
        return;
    }

    logInfo(tag, "selected interface name=" + chosen->name + " display=" + chosen->displayName +
                     " ip=" + chosen->ipAddress + " mask=" + chosen->subnetMask +
                     " index=" + std::to_string(chosen->interfaceIndex));
    saveInterface_(*chosen);
    try {
        openSockets(*chosen);
        publishState(true);
    } catch (const DiscoverySocketError& error) {
        logMessage("ERROR", tag,
                   "socket start failed interface=" + chosen->name + " error=" + error.description());
        deliverState({snapshotOf(*chosen), {}, error.description()});
    }
}

void DiscoveryService::deliverState(DiscoveryServiceState state) {
    lastPublishedState_ = std::move(state);
    if (stateHandler_) stateHandler_(lastPublishedState_);
}

void DiscoveryService::publishState(bool force) {
    DiscoveryServiceState state;
    if (activeInterface_) state.localInterface = snapshotOf(*activeInterface_);
    for (const auto& entry : peerRegistry_.entries) state.peers.push_back(entry.peer);
    state.peers = sortedPeers(std::move(state.peers));
    if (!force && state == lastPublishedState_) return;
    deliverState(std::move(state));
}

void DiscoveryService::expirePeers(double now) {
    std::vector<DiscoveryPeerRegistry::Entry> kept;
    bool removedAny = false;
    for (auto& entry : peerRegistry_.entries) {
        if (now - entry.lastSeenUptime > peerTimeoutSeconds) {
            removedAny = true;
            logInfo(tag, "expired peer name=" + peerLogName(entry.peer) + " id=" + entry.peer.id +
                             " ip=" + entry.peer.ipAddress + " reason=udp-timeout");
        } else {
            kept.push_back(std::move(entry));
        }
    }
    peerRegistry_.entries = std::move(kept);
    if (!removedAny) return;
    registryChanged();
    publishState(false);
}

void DiscoveryService::handleDatagram(const std::string& data, const std::string& source) {
    std::string errorText;
    try {
        if (sanitizedUTF8(data) != data) throw WireCodingError::invalidUTF8();
        const auto message = DiscoveryControlMessage::decode(data);
        const auto* discover = std::get_if<DiscoveryControlMessage::Discover>(&message.payload);
        if (!discover) {
            handleControlDatagram(message, source);
            return;
        }
        counters_.receivedDiscoveryCount += 1;
        const auto& identity = discover->identity;
        if (!peerRegistry_.hasRoomFor(source)) {
            warnIgnoredDatagram("ignored peer: registry full source=" + source + " id=" + identity.id +
                                " limit=" + std::to_string(DiscoveryPeerRegistry::maxEntries));
            return;
        }
        if (identity.id == localIdentity_.id) {
            logMessage("WARN", tag,
                       "remote ID collision accepted source=" + source + " id=" + identity.id +
                           "; Mac now uses a persisted unique ID");
        }
        const bool changed =
            peerRegistry_.upsert(identity, source, discover->ports, queue_->clock().now(), uptime());
        if (changed) {
            logInfo(tag, "found/updated peer name=" + identity.name + " id=" + identity.id + " ip=" + source +
                             " ver=" + identity.version);
            registryChanged();
            publishState(false);
        }
        return;
    } catch (const WireCodingError& error) {
        errorText = error.description();
    }
    warnIgnoredDatagram("ignored malformed packet from=" + source + " bytes=" + std::to_string(data.size()) +
                        " error=" + errorText + " text=" + truncatedLogText(data, 1200) +
                        " hex=" + hexPreview(data, 64));
}

void DiscoveryService::warnIgnoredDatagram(const std::string& message) {
    const double now = uptime();
    closeIgnoredDatagramWindow(now);
    if (ignoredDatagramWarningsInWindow_ == 0) ignoredDatagramWindowStartUptime_ = now;
    if (ignoredDatagramWarningsInWindow_ < ignoredDatagramWarningsPerWindow) {
        ignoredDatagramWarningsInWindow_ += 1;
        logMessage("WARN", tag, message);
    } else {
        suppressedIgnoredDatagramWarnings_ += 1;
    }
}

void DiscoveryService::closeIgnoredDatagramWindow(double now) {
    if (ignoredDatagramWarningsInWindow_ == 0 ||
        now - ignoredDatagramWindowStartUptime_ < ignoredDatagramWindowSeconds) {
        return;
    }
    if (suppressedIgnoredDatagramWarnings_ > 0) {
        logMessage("WARN", tag,
                   "ignored datagram warnings suppressed count=" +
                       std::to_string(suppressedIgnoredDatagramWarnings_) +
                       " window_s=" + std::to_string(static_cast<int>(ignoredDatagramWindowSeconds)));
    }
    ignoredDatagramWarningsInWindow_ = 0;
    suppressedIgnoredDatagramWarnings_ = 0;
}

void DiscoveryService::reportSharedIDs() {
    std::map<std::string, std::vector<std::string>> addressesByID;
    for (const auto& entry : peerRegistry_.entries)
        addressesByID[entry.peer.id].push_back(entry.peer.ipAddress);
    std::set<std::string> shared;
    for (const auto& [id, addresses] : addressesByID) {
        if (addresses.size() < 2) continue;
        shared.insert(id);
        if (reportedSharedIDs_.count(id)) continue;
        logMessage("WARN", tag,
                   "peer id claimed by several addresses id=" + id + " ips=" + join(addresses, ","));
    }
    reportedSharedIDs_ = std::move(shared);
}

// The UDP fallback of the control channel carries no authentication: only a
// peer that discovery lists on the selected link, listed a moment ago, or the
// session's own peer may reach the session through it.
void DiscoveryService::handleControlDatagram(const DiscoveryControlMessage& message,
                                             const std::string& source) {
    if (!peerAdmission_->admits(source, message.identity().id, uptime())) {
        logRateLimited("WARN", tag,
                       "ignored control message from unlisted peer source=" + source +
                           " verb=" + std::string(message.verb()),
                       10.0, "discovery-unlisted-control");
        return;
    }
    if (controlMessageHandler_) controlMessageHandler_(message, source);
}

void DiscoveryService::registryChanged() {
    std::vector<std::string> addresses;
    for (const auto& entry : peerRegistry_.entries) addresses.push_back(entry.peer.ipAddress);
    peerAdmission_->setListedAddresses(addresses, uptime());
    reportSharedIDs();
}

void DiscoveryService::stop() {
    if (!running_ && !timerActive_ && !readSource_ && !legacyReadSource_) return;
    running_ = false;
    timerActive_ = false;
    ++timerGeneration_;
    closeSockets();
    activeInterface_.reset();
    peerRegistry_.entries.clear();
    registryChanged();
    deliverState({});
    logInfo(tag, "service stopped");
}

void DiscoveryService::openSockets(const NetworkInterfaceCandidate& candidate) {
    const int primary = makeDiscoveryReceiveSocket(*sockets_, ports::discoveryPrimary, "primary");
    int legacy = -1;
    try {
        legacy = makeDiscoveryReceiveSocket(*sockets_, ports::discoveryLegacy, "legacy");
    } catch (const DiscoverySocketError& error) {
        logMessage("WARN", tag,
                   "legacy listener unavailable port=" + std::to_string(ports::discoveryLegacy) +
                       " error=" + error.description() +
                       "; primary=" + std::to_string(ports::discoveryPrimary) + " remains active");
    }
    int transmit = -1;
    try {
        transmit = sockets_->openSocket(SOCK_DGRAM);
        if (transmit < 0) throwDiscoverySocketError("socket(tx)");
        setDiscoverySocketOption(*sockets_, transmit, SOL_SOCKET, SO_BROADCAST, 1);
        setDiscoverySocketOption(*sockets_, transmit, SOL_SOCKET, SO_REUSEADDR, 1);
        if (sockets_->bindToInterface(transmit, candidate.interfaceIndex) != 0)
            throwDiscoverySocketError("setsockopt(tx,IP_BOUND_IF)");
        auto local = parseIPv4(candidate.ipAddress);
        if (!local) throwDiscoverySocketError("inet_pton(tx-local)", EINVAL);
        if (sockets_->bind(transmit, ipv4SocketAddress(*local, 0)) != 0)
            throwDiscoverySocketError("bind(tx-local)");
        makeDiscoverySocketNonBlocking(*sockets_, transmit, "fcntl(tx,O_NONBLOCK)");
    } catch (const DiscoverySocketError&) {
        sockets_->close(primary);
        if (legacy >= 0) sockets_->close(legacy);
        if (transmit >= 0) sockets_->close(transmit);
        throw;
    }

    const uint64_t generation = ++socketGeneration_;
    socketDescriptor_ = primary;
    legacySocketDescriptor_ = legacy;
    transmitSocketDescriptor_ = transmit;
    socketOpenedUptime_ = uptime();
    receivedDatagramCountAtSocketOpen_ = counters_.receivedDatagramCount;
    rawPacketLogBudget_ = isDiagnosticModeEnabled() ? 20 : 8;
    didLogBroadcastPlan_ = false;
    didLogInitialAdvertisementHoldoff_ = false;
    readSource_ = watch(primary, generation);
    if (legacy >= 0) legacyReadSource_ = watch(legacy, generation);

    sockaddr_in transmitAddress{};
    const int transmitPort =
        sockets_->localAddress(transmit, transmitAddress) == 0 ? ntohs(transmitAddress.sin_port) : 0;
    logInfo(
        tag,
        "UDP listeners started primary=0.0.0.0:" + std::to_string(ports::discoveryPrimary) + " legacy=" +
            (legacy >= 0 ? "0.0.0.0:" + std::to_string(ports::discoveryLegacy) : std::string("unavailable")) +
            " interface=" + candidate.name + " tx=" + candidate.ipAddress + ":" +
            std::to_string(transmitPort) + " tx_if=" + std::to_string(candidate.interfaceIndex));
}

std::unique_ptr<platform::ReadSource> DiscoveryService::watch(int fd, uint64_t generation) {
    std::weak_ptr<DiscoveryService> weak = weak_from_this();
    return sockets_->watchReadable(fd, queue_, [weak, generation, fd] {
        auto self = weak.lock();
        if (self && self->socketGeneration_ == generation) self->drainSocket(fd);
    });
}

void DiscoveryService::closeSockets() {
    ++socketGeneration_;
    auto primarySource = std::move(readSource_);
    auto legacySource = std::move(legacyReadSource_);
    const int descriptors[] = {std::exchange(socketDescriptor_, -1),
                               std::exchange(legacySocketDescriptor_, -1),
                               std::exchange(transmitSocketDescriptor_, -1)};
    socketOpenedUptime_ = 0;
    didLogInitialAdvertisementHoldoff_ = false;
    if (primarySource) primarySource->cancel();
    if (legacySource) legacySource->cancel();
    for (int fd : descriptors) {
        if (fd >= 0) sockets_->close(fd);
    }
}

void DiscoveryService::drainSocket(int fd) {
    if (!running_) return;
    for (;;) {
        char buffer[receiveBufferSize] = {};
        sockaddr_in sourceAddress{};
        uint32_t arrivalIndex = 0;
        const ssize_t count = sockets_->receiveFrom(fd, buffer, sizeof buffer, sourceAddress, arrivalIndex);
        if (count < 0) break;
        if (count == 0) return;
        counters_.receivedDatagramCount += 1;
        const std::string source = ipv4String(sourceAddress.sin_addr);
        // A datagram longer than the buffer arrived cut: it is no message, whatever its start says.
        if (static_cast<size_t>(count) > sizeof buffer) {
            warnIgnoredDatagram("ignored oversized datagram from=" + source + " bytes=" +
                                std::to_string(count) + " limit=" + std::to_string(sizeof buffer));
            if (!running_) return;
            continue;
        }
        const std::string data(buffer, static_cast<size_t>(count));
        if (!source.empty()) {
            const bool fromLink = hasLinkPrefix(source);
            if (rawPacketLogBudget_ > 0) {
                rawPacketLogBudget_ -= 1;
                logDebug("DISCOVERY][RAW",
                         "recv from=" + source + ":" + std::to_string(ntohs(sourceAddress.sin_port)) +
                             " bytes=" + std::to_string(count) + " kavro=" + (fromLink ? "1" : "0") +
                             " text=" + truncatedLogText(data, 1200) + " hex=" + hexPreview(data, 64));
            }
            // The receive sockets listen on every address: only the peer on the selected link counts.
            if (fromLink && activeInterface_ && source != activeInterface_->ipAddress &&
                arrivalIndex == activeInterface_->interfaceIndex) {
                counters_.receivedPacketCount += 1;
                handleDatagram(data, source);
            }
        }
        if (!running_) return;
    }
    const int error = errno;
    if (error == EAGAIN || error == EWOULDBLOCK) return;
    logMessage("WARN", tag, "recvfrom failed errno=" + std::to_string(error) + " " + std::strerror(error));
}

void DiscoveryService::broadcastDiscover() {
    if (socketDescriptor_ < 0 || transmitSocketDescriptor_ < 0 || !activeInterface_) return;
    const NetworkInterfaceCandidate a = *activeInterface_;
    const DiscoveryControlMessage message{
        DiscoveryControlMessage::Discover{localIdentity_, ports::advertised}};
    const std::string payload = message.encodedText();
    const auto targets = discoveryBroadcastTargets(a.ipAddress, a.subnetMask);
    if (!didLogBroadcastPlan_) {
        didLogBroadcastPlan_ = true;
        logInfo(tag, "broadcast plan interface=" + a.name + " local=" + a.ipAddress + "/" + a.subnetMask +
                         " ports=" + std::to_string(ports::discoveryPrimary) + "," +
                         std::to_string(ports::discoveryLegacy) + " targets=" + join(targets, ",") +
                         " payload=" + truncatedLogText(payload, 1200));
    }
    const auto classC = classCBroadcast(a.ipAddress);
    bool sentAny = false;
    std::optional<int32_t> failureCode;
    for (const auto& target : targets) {
        for (uint16_t port : ports::discoveryBroadcast) {
            try {
                send(payload, target, port);
                sentAny = true;
                if (target == fixedDiscoveryBroadcastTarget) {
                    counters_.fixedBroadcastCount += 1;
                } else if (target == limitedDiscoveryBroadcastTarget) {
                    counters_.limitedBroadcastCount += 1;
                } else if (classC && target == *classC) {
                    counters_.classCBroadcastCount += 1;
                } else {
                    counters_.directedBroadcastCount += 1;
                }
            } catch (const DiscoverySocketError& error) {
                failureCode = error.code;
            }
        }
    }
    if (sentAny) {
        lastBroadcastErrorCode_ = 0;
        return;
    }
    const int32_t code = failureCode.value_or(errno);
    if (code == EAGAIN || code == EWOULDBLOCK) return;
    const double now = uptime();
    if (code != lastBroadcastErrorCode_ || now - lastBroadcastErrorUptime_ >= broadcastErrorRepeatSeconds) {
        lastBroadcastErrorCode_ = code;
        lastBroadcastErrorUptime_ = now;
        logMessage("WARN", tag,
                   "broadcast failed targets=" + join(targets, ",") + " errno=" + std::to_string(code) + " " +
                       std::strerror(code));
    }
}

size_t DiscoveryService::send(const std::string& payload, const std::string& target, uint16_t port) {
    auto address = parseIPv4(target);
    if (!address) throwDiscoverySocketError("inet_pton(" + target + ")", EINVAL);
    const ssize_t sent = sockets_->sendTo(transmitSocketDescriptor_, payload.data(), payload.size(),
                                          ipv4SocketAddress(*address, port));
    if (sent < 0) throwDiscoverySocketError("sendto(" + target + ":" + std::to_string(port) + ")");
    return static_cast<size_t>(sent);
}

void DiscoveryService::warnIfSilent(double now) {
    if (counters_.receivedDatagramCount != receivedDatagramCountAtSocketOpen_) return;
    if (!(socketOpenedUptime_ > 0 && now - socketOpenedUptime_ >= silenceWarningAfterSeconds &&
          now - lastSilentWarningUptime_ >= silenceWarningRepeatSeconds)) {
        return;
    }
    lastSilentWarningUptime_ = now;
    logMessage(
        "WARN", tag,
        "no UDP datagrams received; RX remains open and TX compatibility broadcasts continue interface=" +
            (activeInterface_ ? activeInterface_->name : std::string("-")) +
            " ip=" + (activeInterface_ ? activeInterface_->ipAddress : std::string("-")) +
            " tx_fixed=" + std::to_string(counters_.fixedBroadcastCount) +
            " tx_directed=" + std::to_string(counters_.directedBroadcastCount) +
            " tx_limited=" + std::to_string(counters_.limitedBroadcastCount) +
            " tx_c24=" + std::to_string(counters_.classCBroadcastCount));
}

}  // namespace kavro
