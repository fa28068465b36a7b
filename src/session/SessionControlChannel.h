// The control channel as the session controller uses it: the TCP listener's
// start, stop and interface, the visibility peer, and the two kinds of send.
// ControlServiceChannel is the real one over ControlService; tests substitute
// their own. Completions run on the channel's sender queue.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "discovery/ControlService.h"

namespace kavro {

class SessionControlChannel {
  public:
    using SendCompletion = ControlService::SendCompletion;
    using QualityCompletion = ControlService::QualityCompletion;

    virtual ~SessionControlChannel() = default;

    virtual void start() = 0;
    // Returns once the listener is closed.
    virtual void stop() = 0;
    virtual void updateLocalInterface(const std::optional<LocalNetworkInterfaceSnapshot>& interface) = 0;
    virtual void setActiveVisibilityPeer(const std::optional<std::string>& address) = 0;
    virtual void send(const DiscoveryControlMessage& message, const std::string& peer, bool allowUDPFallback,
                      SendCompletion completion) = 0;
    virtual void sendVideoQuality(const DiscoveryControlMessage& message, const std::string& peer,
                                  uint64_t sequence, VideoQualityMode quality,
                                  QualityCompletion completion) = 0;
};

class ControlServiceChannel final : public SessionControlChannel {
  public:
    explicit ControlServiceChannel(std::shared_ptr<ControlService> service) : service_(std::move(service)) {}

    void start() override { service_->start(); }
    void stop() override { service_->stop(); }
    void updateLocalInterface(const std::optional<LocalNetworkInterfaceSnapshot>& interface) override {
        service_->updateLocalInterface(interface);
    }
    void setActiveVisibilityPeer(const std::optional<std::string>& address) override {
        service_->setActiveVisibilityPeer(address);
    }
    void send(const DiscoveryControlMessage& message, const std::string& peer, bool allowUDPFallback,
              SendCompletion completion) override {
        service_->send(message, peer, allowUDPFallback, std::move(completion));
    }
    void sendVideoQuality(const DiscoveryControlMessage& message, const std::string& peer, uint64_t sequence,
                          VideoQualityMode quality, QualityCompletion completion) override {
        service_->sendVideoQuality(message, peer, sequence, quality, std::move(completion));
    }

    const std::shared_ptr<ControlService>& service() const { return service_; }

  private:
    std::shared_ptr<ControlService> service_;
};

}  // namespace kavro
