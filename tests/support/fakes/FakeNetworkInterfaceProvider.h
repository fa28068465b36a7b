// Interface candidates set by the test; a failed enumeration when told so.
#pragma once

#include <mutex>

#include "platform/NetworkInterfaceProvider.h"

namespace kavro::test {

class FakeNetworkInterfaceProvider final : public platform::NetworkInterfaceProvider {
  public:
    void set(std::vector<NetworkInterfaceCandidate> candidates) {
        std::lock_guard lock(mutex_);
        listing_ = {std::move(candidates), std::nullopt};
    }
    void failWith(int error) {
        std::lock_guard lock(mutex_);
        listing_ = {{}, error};
    }
    platform::InterfaceCandidateListing candidates() const override {
        std::lock_guard lock(mutex_);
        calls_ += 1;
        return listing_;
    }
    int calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

  private:
    mutable std::mutex mutex_;
    platform::InterfaceCandidateListing listing_;
    mutable int calls_ = 0;
};

}  // namespace kavro::test
