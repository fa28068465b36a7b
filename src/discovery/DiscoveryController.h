// The main-thread owner of the discovery service: starts and stops it, brings
// each published state and each UDP control message to the main thread, works
// out which peers disappeared, stores the inventory in the runtime store and
// hands interface changes, lost peers and UDP control messages to its three
// handlers. Main thread only; the service's callbacks hold it weakly.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "discovery/DiscoveryService.h"
#include "runtime/RuntimeStore.h"

namespace kavro {

class DiscoveryController : public std::enable_shared_from_this<DiscoveryController> {
  public:
    using ControlMessageHandler =
        std::function<void(const DiscoveryControlMessage& message, const std::string& sourceAddress)>;
    using InterfaceHandler = std::function<void(const std::optional<LocalNetworkInterfaceSnapshot>&)>;
    using PeerLostHandler = std::function<void(const DiscoveredPeerSnapshot&)>;

    static std::shared_ptr<DiscoveryController> create(std::weak_ptr<RuntimeStore> runtimeStore,
                                                       PeerIdentity localIdentity,
                                                       ControlMessageHandler controlMessageHandler,
                                                       InterfaceHandler interfaceHandler,
                                                       PeerLostHandler peerLostHandler,
                                                       DiscoveryServiceDependencies serviceDependencies = {});

    // A fresh service on every start; a second start before stop does nothing.
    void start();
    // Waits until the service has stopped on its queue; nothing when not started.
    void stop();
    // A fresh service in place of the running one (as after a wake), or a start when none runs.
    // Unlike stop(), the link interface is not reported gone in between, and what the old
    // service still had on its way is dropped: the new service's first state says whether the
    // interface is still there, so a session on an interface that stayed goes on.
    void restart();
    void apply(const DiscoveryServiceState& state);

    bool isStarted() const { return started_; }
    const std::shared_ptr<DiscoveryService>& service() const { return service_; }

  private:
    void stopService();

    DiscoveryController(std::weak_ptr<RuntimeStore> runtimeStore, PeerIdentity localIdentity,
                        ControlMessageHandler controlMessageHandler, InterfaceHandler interfaceHandler,
                        PeerLostHandler peerLostHandler, DiscoveryServiceDependencies serviceDependencies);

    std::weak_ptr<RuntimeStore> runtimeStore_;
    PeerIdentity localIdentity_;
    ControlMessageHandler controlMessageHandler_;
    InterfaceHandler interfaceHandler_;
    PeerLostHandler peerLostHandler_;
    DiscoveryServiceDependencies serviceDependencies_;
    std::map<std::pair<std::string, std::string>, DiscoveredPeerSnapshot> previousPeers_;
    std::shared_ptr<DiscoveryService> service_;
    // Counts the services made; a state of one that another has replaced is dropped.
    uint64_t serviceSerial_ = 0;
    bool started_ = false;
};

// "inventory interface=<name ip/mask|-> peers=<n> [<name@ip,...>] error=<text|->".
std::string discoveryInventoryLogLine(const DiscoveryServiceState& state);

}  // namespace kavro
