// Application activation driven by the test: serve() keeps the handler while
// its subscription lasts, request() calls it at once on the calling thread
// (as the bus thread would), and activate() answers what the test set.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "platform/ApplicationActivation.h"

namespace kavro::test {

class FakeApplicationActivation final : public platform::ApplicationActivation {
  public:
    Subscription serve(std::function<void(const platform::ActivationRequest&)> handler) override {
        auto served =
            std::make_shared<std::function<void(const platform::ActivationRequest&)>>(std::move(handler));
        handler_ = served;
        return Subscription([this, served] {
            if (handler_ == served) handler_.reset();
        });
    }
    bool activate(int32_t pid, const platform::ActivationData& data) override {
        activated.push_back(pid);
        activatedWith.push_back(data);
        return answer;
    }

    bool isServing() const { return handler_ != nullptr; }
    // False when nothing serves.
    bool request(const platform::ActivationRequest& request) {
        if (!handler_) return false;
        (*handler_)(request);
        return true;
    }

    bool answer = true;
    std::vector<int32_t> activated;
    std::vector<platform::ActivationData> activatedWith;

  private:
    std::shared_ptr<std::function<void(const platform::ActivationRequest&)>> handler_;
};

}  // namespace kavro::test
