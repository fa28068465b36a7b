// The login window's event system as a recorder: every posted event is kept,
// and the results of open and post are what the test sets.
#pragma once

#include <string>
#include <vector>

#include "platform/LoginWindowEvents.h"

namespace kavro::test {

class FakeLoginWindowEventSystem final : public platform::LoginWindowEventSystem {
  public:
    platform::LoginWindowEventResult open() override {
        opens += 1;
        return openResult;
    }
    void close() override { closes += 1; }
    platform::LoginWindowEventResult post(const platform::LoginWindowEvent& event) override {
        posted.push_back(event);
        return postResult;
    }
    std::string identityText() override { return "display=:0 authority=/run/greeter/auth euid=0 egid=0"; }

    platform::LoginWindowEventResult openResult;
    platform::LoginWindowEventResult postResult{0, "", "display=:0"};
    int opens = 0;
    int closes = 0;
    std::vector<platform::LoginWindowEvent> posted;
};

}  // namespace kavro::test
