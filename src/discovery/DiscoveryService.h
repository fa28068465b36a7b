// Finds the peer on the link: every 500 ms it (re)selects the link interface,
// advertises this machine by UDP broadcast on 38999 and 58999, expires peers
// silent for more than 2.5 s and publishes the state (interface, peers, last
// error) to its state handler. Datagrams that carry other messages (the
// control channel's UDP fallback) go to the control message handler when the
// peer admission lets their sender in (listed now or within its grace, or the
// session peer); it keeps the admission's list of addresses up to date. All work, and both handlers, run on
// the service's own serial queue; stop() must run there too. Timer and read handlers hold the service weakly.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/Executor.h"
#include "discovery/DiscoveryPeerRegistry.h"
#include "discovery/DiscoverySockets.h"
#include "discovery/LinkPeerAdmission.h"
#include "model/NetworkInterface.h"
#include "platform/NetworkInterfaceProvider.h"
#include "platform/SocketCalls.h"
#include "wire/DiscoveryControlMessage.h"

namespace kavro {

struct DiscoveryServiceState {
    std::optional<LocalNetworkInterfaceSnapshot> localInterface;
    std::vector<DiscoveredPeerSnapshot> peers;
    std::optional<std::string> lastError;

    bool operator==(const DiscoveryServiceState&) const = default;
};

struct DiscoveryServiceDependencies {
    std::shared_ptr<Executor> queue;  // none: a serial queue "com.kavro.discovery" of its own
    // Both required: the platform's.
    std::shared_ptr<platform::NetworkInterfaceProvider> interfaceProvider;
    std::shared_ptr<platform::SocketCalls> sockets;
    // Told of every newly selected interface; none: saveLoginWindowKavroInterface.
    std::function<void(const NetworkInterfaceCandidate&)> saveInterface;
    // Shared with the control channel and the session controller; none: one of its own.
    std::shared_ptr<LinkPeerAdmission> peerAdmission;
};

class DiscoveryService : public std::enable_shared_from_this<DiscoveryService> {
  public:
    using StateHandler = std::function<void(const DiscoveryServiceState&)>;
    using ControlMessageHandler =
        std::function<void(const DiscoveryControlMessage& message, const std::string& sourceAddress)>;

    struct Counters {
        uint64_t fixedBroadcastCount = 0;
        uint64_t directedBroadcastCount = 0;
        uint64_t limitedBroadcastCount = 0;
        uint64_t classCBroadcastCount = 0;
        uint64_t receivedDatagramCount = 0;
        uint64_t receivedPacketCount = 0;
        uint64_t receivedDiscoveryCount = 0;

        bool operator==(const Counters&) const = default;
    };

    static std::shared_ptr<DiscoveryService> create(PeerIdentity localIdentity, StateHandler stateHandler,
                                                    ControlMessageHandler controlMessageHandler,
                                                    DiscoveryServiceDependencies dependencies = {});
    ~DiscoveryService();
    DiscoveryService(const DiscoveryService&) = delete;
    DiscoveryService& operator=(const DiscoveryService&) = delete;

    // From any thread; the start step runs on the queue. Again while running: nothing.
    void start();
    // On the queue only. Quiet afterwards; delivers the empty state.
    void stop();

    const std::shared_ptr<Executor>& queue() const { return queue_; }
    // On the queue.
    Counters counters() const { return counters_; }
    std::optional<NetworkInterfaceCandidate> activeInterface() const { return activeInterface_; }

    static constexpr double tickIntervalSeconds = 0.5;
    static constexpr double peerTimeoutSeconds = 2.5;
    static constexpr double initialAdvertisementHoldoff = 0.35;
    static constexpr size_t receiveBufferSize = 2048;
    static constexpr int ignoredDatagramWarningsPerWindow = 5;
    static constexpr double ignoredDatagramWindowSeconds = 10.0;

  private:
    DiscoveryService(PeerIdentity localIdentity, StateHandler stateHandler,
                     ControlMessageHandler controlMessageHandler, DiscoveryServiceDependencies dependencies);

    void scheduleTick(uint64_t timerGeneration, double deadline);
    void tick();
    void selectDiscoveryInterface();
    void deliverState(DiscoveryServiceState state);
    void publishState(bool force);
    void expirePeers(double now);
    void handleDatagram(const std::string& data, const std::string& source);
    void handleControlDatagram(const DiscoveryControlMessage& message, const std::string& source);
    // At most a few warnings about unusable datagrams per window; the rest are counted, and
    // the count is written when the window closes (checked by every tick).
    void warnIgnoredDatagram(const std::string& message);
    void closeIgnoredDatagramWindow(double now);
    // Logs an id that two addresses claim, once while the claim lasts.
    void reportSharedIDs();
    // After every change of the registry: hands its addresses to the peer admission and
    // logs ids that several addresses claim.
    void registryChanged();

    void openSockets(const NetworkInterfaceCandidate& candidate);
    void closeSockets();
    std::unique_ptr<platform::ReadSource> watch(int fd, uint64_t generation);
    void drainSocket(int fd);
    void broadcastDiscover();
    size_t send(const std::string& payload, const std::string& target, uint16_t port);
    void warnIfSilent(double now);

    double uptime() const;

    std::shared_ptr<Executor> queue_;
    std::shared_ptr<platform::NetworkInterfaceProvider> interfaceProvider_;
    std::shared_ptr<platform::SocketCalls> sockets_;
    std::function<void(const NetworkInterfaceCandidate&)> saveInterface_;
    std::shared_ptr<LinkPeerAdmission> peerAdmission_;
    PeerIdentity localIdentity_;
    StateHandler stateHandler_;
    ControlMessageHandler controlMessageHandler_;

    bool running_ = false;
    bool timerActive_ = false;
    uint64_t timerGeneration_ = 0;
    std::unique_ptr<platform::ReadSource> readSource_;
    std::unique_ptr<platform::ReadSource> legacyReadSource_;
    int socketDescriptor_ = -1;
    int legacySocketDescriptor_ = -1;
    int transmitSocketDescriptor_ = -1;
    uint64_t socketGeneration_ = 0;
    std::optional<NetworkInterfaceCandidate> activeInterface_;
    DiscoveryPeerRegistry peerRegistry_;
    DiscoveryServiceState lastPublishedState_;
    double lastInterfaceCheckUptime_ = 0;
    bool didReportMissingInterface_ = false;
    int32_t lastBroadcastErrorCode_ = 0;
    double lastBroadcastErrorUptime_ = 0;
    Counters counters_;
    uint64_t receivedDatagramCountAtSocketOpen_ = 0;
    double lastHeartbeatUptime_ = 0;
    std::string lastCandidatesSummary_;
    int rawPacketLogBudget_ = 8;
    bool didLogBroadcastPlan_ = false;
    double socketOpenedUptime_ = 0;
    double lastSilentWarningUptime_ = 0;
    bool didLogInitialAdvertisementHoldoff_ = false;
    bool didLogControlListenerWait_ = false;
    double ignoredDatagramWindowStartUptime_ = 0;
    int ignoredDatagramWarningsInWindow_ = 0;
    uint64_t suppressedIgnoredDatagramWarnings_ = 0;
    std::set<std::string> reportedSharedIDs_;
};

}  // namespace kavro
