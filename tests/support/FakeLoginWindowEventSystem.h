// The login window's event system as a recorder: every posted event is kept,
// and the results of open and post and the target an open reaches are what
// the test sets.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/LoginWindowEvents.h"

namespace kavro::test {

class FakeLoginWindowEventSystem final : public platform::LoginWindowEventSystem {
  public:
    platform::LoginWindowEventResult open() override {
        std::lock_guard guard(lock);
        opens += 1;
        if (openResult.status == platform::loginWindowStatusSuccess) reached = openTarget;
        return openResult;
    }
    void close() override {
        std::lock_guard guard(lock);
        closes += 1;
        reached = {};
    }
    platform::LoginWindowEventResult post(const platform::LoginWindowEvent& event) override {
        std::lock_guard guard(lock);
        posted.push_back(event);
        return postResult;
    }
    std::string identityText() override { return "display=:0 authority=/run/greeter/auth euid=0 egid=0"; }
    platform::LoginWindowTarget target() override {
        std::lock_guard guard(lock);
        return reached;
    }

    size_t postedCount() {
        std::lock_guard guard(lock);
        return posted.size();
    }
    std::vector<platform::LoginWindowEvent> takePosted() {
        std::lock_guard guard(lock);
        auto taken = std::move(posted);
        posted.clear();
        return taken;
    }

    platform::LoginWindowEventResult openResult;
    platform::LoginWindowEventResult postResult{0, "", "display=:0"};
    platform::LoginWindowTarget openTarget{4321, ":0", "/usr/lib/xorg/Xorg"};
    int opens = 0;
    int closes = 0;
    std::vector<platform::LoginWindowEvent> posted;

  private:
    std::mutex lock;
    platform::LoginWindowTarget reached;
};

}  // namespace kavro::test
