// An event poster that records what it is given: trusted, Caps Lock and the
// double-click interval as the test sets them, a main display of the test's
// choosing, events that fail to be made where the test says, and a hook that
// runs in every post (on the poster's thread) before the event is kept.
#pragma once

#include <functional>
#include <mutex>
#include <set>
#include <vector>

#include "platform/InputEventPoster.h"

namespace kavro::test {

class FakeInputEventPoster final : public platform::InputEventPoster {
  public:
    bool isTrusted() override { return trusted; }
    bool isCapsLockOn() override { return capsLockOn; }
    double doubleClickIntervalSeconds() override { return doubleClickInterval; }
    platform::MainDisplayFrame mainDisplayFrame() override { return frame; }
    bool post(const platform::InputEvent& event) override {
        if (onPost) onPost(event);
        if (unmadeKeys.count(event.keyCode) && (event.type == platform::InputEventType::keyDown ||
                                                event.type == platform::InputEventType::keyUp)) {
            return false;
        }
        std::lock_guard lock(mutex);
        events.push_back(event);
        return true;
    }
    // What was posted so far, emptied.
    std::vector<platform::InputEvent> take() {
        std::lock_guard lock(mutex);
        auto taken = std::move(events);
        events.clear();
        return taken;
    }

    bool trusted = true;
    bool capsLockOn = false;
    double doubleClickInterval = 0.5;
    platform::MainDisplayFrame frame{{0, 0, 1280, 720}, 1280, 720};
    std::set<uint16_t> unmadeKeys;  // key codes whose events cannot be made
    std::function<void(const platform::InputEvent&)> onPost;

  private:
    std::mutex mutex;
    std::vector<platform::InputEvent> events;
};

}  // namespace kavro::test
