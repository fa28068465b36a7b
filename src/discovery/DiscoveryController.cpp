#include "discovery/DiscoveryController.h"

#include "base/SynchronousTask.h"
#include "base/Text.h"
#include "runtime/Logger.h"

namespace kavro {

std::shared_ptr<DiscoveryController> DiscoveryController::create(
    std::weak_ptr<RuntimeStore> runtimeStore, PeerIdentity localIdentity,
    ControlMessageHandler controlMessageHandler, InterfaceHandler interfaceHandler,
    PeerLostHandler peerLostHandler, DiscoveryServiceDependencies serviceDependencies) {
    return std::shared_ptr<DiscoveryController>(new DiscoveryController(
        std::move(runtimeStore), std::move(localIdentity), std::move(controlMessageHandler),
        std::move(interfaceHandler), std::move(peerLostHandler), std::move(serviceDependencies)));
}

DiscoveryController::DiscoveryController(std::weak_ptr<RuntimeStore> runtimeStore, PeerIdentity localIdentity,
                                         ControlMessageHandler controlMessageHandler,
                                         InterfaceHandler interfaceHandler, PeerLostHandler peerLostHandler,
                                         DiscoveryServiceDependencies serviceDependencies)
    : runtimeStore_(std::move(runtimeStore)),
      localIdentity_(std::move(localIdentity)),
      controlMessageHandler_(std::move(controlMessageHandler)),
      interfaceHandler_(std::move(interfaceHandler)),
      peerLostHandler_(std::move(peerLostHandler)),
      serviceDependencies_(std::move(serviceDependencies)) {}

void DiscoveryController::start() {
    if (started_) return;
    started_ = true;
    const uint64_t serial = ++serviceSerial_;
    std::weak_ptr<DiscoveryController> weak = weak_from_this();
    auto stateHandler = [weak, serial](const DiscoveryServiceState& state) {
        mainExecutor().post([weak, serial, state] {
            auto self = weak.lock();
            // A stopped service's last state still applies, until another service has started.
            if (self && self->serviceSerial_ == serial) self->apply(state);
        });
    };
    auto controlHandler = [weak](const DiscoveryControlMessage& message, const std::string& source) {
        mainExecutor().post([weak, message, source] {
            auto self = weak.lock();
            if (self && self->controlMessageHandler_) self->controlMessageHandler_(message, source);
        });
    };
    service_ = DiscoveryService::create(localIdentity_, std::move(stateHandler), std::move(controlHandler),
                                        serviceDependencies_);
    service_->start();
}

void DiscoveryController::stop() {
    if (!started_) return;
    stopService();
    if (interfaceHandler_) interfaceHandler_(std::nullopt);
}

void DiscoveryController::restart() {
    if (started_) stopService();
    start();
}

void DiscoveryController::stopService() {
    started_ = false;
    if (auto service = service_) runSynchronously(*service->queue(), [service] { service->stop(); });
    service_.reset();
    previousPeers_.clear();
}

void DiscoveryController::apply(const DiscoveryServiceState& state) {
    // By id and address: a host that claims a listed peer's id cannot hide that peer's going.
    std::map<std::pair<std::string, std::string>, DiscoveredPeerSnapshot> current;
    for (const auto& peer : state.peers) current.emplace(std::pair(peer.id, peer.ipAddress), peer);
    std::vector<DiscoveredPeerSnapshot> lost;
    for (const auto& [key, peer] : previousPeers_) {
        if (current.count(key) == 0) lost.push_back(peer);
    }
    previousPeers_ = std::move(current);
    if (auto store = runtimeStore_.lock()) {
        store->applyDiscoveryInventory({state.localInterface, state.peers, std::nullopt, state.lastError});
    }
    logInfo("DISCOVERY", discoveryInventoryLogLine(state));
    if (interfaceHandler_) interfaceHandler_(state.localInterface);
    for (const auto& peer : lost) {
        if (peerLostHandler_) peerLostHandler_(peer);
    }
}

std::string discoveryInventoryLogLine(const DiscoveryServiceState& state) {
    std::string interface = "-";
    if (const auto& i = state.localInterface) interface = i->name + " " + i->ipAddress + "/" + i->subnetMask;
    std::vector<std::string> peers;
    for (const auto& peer : state.peers) {
        peers.push_back(peerLogName(peer) + "@" + peer.ipAddress);
    }
    return "inventory interface=" + interface + " peers=" + std::to_string(state.peers.size()) + " [" +
           join(peers, ",") + "] error=" + state.lastError.value_or("-");
}

}  // namespace kavro
