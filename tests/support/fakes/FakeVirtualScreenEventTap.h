// A global event tap without a desktop: a test hands it events (the handler's
// answer comes back), and it records every cursor call as a short text:
// "warp x,y", "associate 0|1", "hidden 0|1", "shape arrow|dragCopy",
// "escape". The factory keeps every tap it made and decides whether starts
// succeed.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/GlobalVirtualScreenEventTap.h"

namespace kavro::test {

class FakeVirtualScreenEventTap final : public platform::GlobalVirtualScreenEventTap {
  public:
    FakeVirtualScreenEventTap(Handler handlerIn, NoticeHandler noticesIn, bool startSucceedsIn)
        : handler(std::move(handlerIn)), notices(std::move(noticesIn)), startSucceeds(startSucceedsIn) {}

    bool start() override {
        starts += 1;
        running = startSucceeds;
        return running;
    }
    void stop() override {
        if (running) stops += 1;
        running = false;
    }
    void warpCursor(Point location) override {
        calls.push_back("warp " + std::to_string(static_cast<int64_t>(location.x)) + "," +
                        std::to_string(static_cast<int64_t>(location.y)));
    }
    void associateMouseAndCursor(bool associated) override {
        calls.push_back(std::string("associate ") + (associated ? "1" : "0"));
    }
    void setCursorHidden(bool hidden) override {
        calls.push_back(std::string("hidden ") + (hidden ? "1" : "0"));
    }
    void setCursorShape(platform::GlobalCursorShape shape) override {
        calls.push_back(shape == platform::GlobalCursorShape::dragCopy ? "shape dragCopy" : "shape arrow");
    }
    bool postTaggedEscape(uint64_t tag) override {
        calls.push_back("escape");
        escapeTags.push_back(tag);
        return escapeSucceeds;
    }

    // The handler's answer: true swallowed.
    bool deliver(const platform::GlobalInputEvent& event) { return handler(event); }

    Handler handler;
    NoticeHandler notices;
    bool startSucceeds = true;
    bool escapeSucceeds = true;
    bool running = false;
    int starts = 0;
    int stops = 0;
    std::vector<std::string> calls;
    std::vector<uint64_t> escapeTags;
};

class FakeVirtualScreenEventTaps {
  public:
    platform::GlobalVirtualScreenEventTapFactory factory() {
        return [this](platform::GlobalVirtualScreenEventTap::Handler handler,
                      platform::GlobalVirtualScreenEventTap::NoticeHandler notices) {
            auto tap = std::make_shared<FakeVirtualScreenEventTap>(std::move(handler), std::move(notices),
                                                                   startSucceeds);
            created.push_back(tap);
            return tap;
        };
    }
    std::shared_ptr<FakeVirtualScreenEventTap> last() const {
        return created.empty() ? nullptr : created.back();
    }

    bool startSucceeds = true;
    std::vector<std::shared_ptr<FakeVirtualScreenEventTap>> created;
};

}  // namespace kavro::test
