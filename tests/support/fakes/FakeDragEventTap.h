// A drag event tap whose events the test emits itself, on the calling thread
// (as the tap's thread would); start() answers as configured.
#pragma once

#include <memory>

#include "platform/DragEventTap.h"

namespace kavro::test {

class FakeDragEventTap final : public platform::DragEventTap {
  public:
    struct State {
        bool startSucceeds = true;
        int starts = 0;
        int stops = 0;
        Handler handler;
        bool running = false;
    };
    explicit FakeDragEventTap(std::shared_ptr<State> state) : state_(std::move(state)) {}
    ~FakeDragEventTap() override { stop(); }

    bool start(Handler handler) override {
        ++state_->starts;
        if (!state_->startSucceeds) return false;
        state_->handler = std::move(handler);
        state_->running = true;
        return true;
    }
    void stop() override {
        if (!state_->running) return;
        ++state_->stops;
        state_->running = false;
        state_->handler = nullptr;
    }

  private:
    std::shared_ptr<State> state_;
};

}  // namespace kavro::test
