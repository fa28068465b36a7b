// A key-down observer that the test presses keys on.
#pragma once

#include "platform/KeyDownMonitor.h"

namespace kavro::test {

class FakeKeyDownMonitor final : public platform::KeyDownMonitor {
  public:
    void start(Handler value) override {
        handler = std::move(value);
        ++starts;
    }
    void stop() override {
        handler = nullptr;
        ++stops;
    }
    void press(uint32_t keyCode, uint32_t modifierFlags) {
        if (handler) handler({keyCode, modifierFlags});
    }

    Handler handler;
    int starts = 0;
    int stops = 0;
};

}  // namespace kavro::test
