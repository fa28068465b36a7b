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

// The events a post is expected to hand the system.
inline platform::LoginWindowEvent loginWindowKeyEvent(platform::InputEventType type, uint16_t keyCode,
                                                      bool down, uint32_t flags, uint32_t options) {
    return {.type = type, .keyCode = keyCode, .down = down, .flags = flags, .options = options};
}

inline platform::LoginWindowEvent loginWindowPointerEvent(platform::InputEventType type, int16_t x, int16_t y,
                                                          uint8_t button = 0, uint8_t pressure = 0,
                                                          bool down = false, uint32_t flags = 0) {
    return {.type = type,
            .x = x,
            .y = y,
            .buttonNumber = button,
            .pressure = pressure,
            .down = down,
            .flags = flags,
            .options = platform::loginWindowSetCursorPosition};
}

}  // namespace kavro::test
