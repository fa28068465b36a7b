// The drag event tap of an X display: XInput2 raw button and motion events
// selected on the root window of the display named by DISPLAY, which arrive
// whichever window has the pointer and during another client's grab (a file
// drag holds one). Raw events carry no position, so the pointer is queried
// for each one. An event counts as injected when its source device is the
// server's XTEST pointer, the device through which the input injector posts
// the peer's mouse. One thread of its own reads the connection and calls the
// handler there; stop() joins it, so the handler's context outlives every call.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

#include "platform/DragEventTap.h"
#include "platform/linux/WatcherThread.h"

namespace kavro::platform {

class XInput2DragEventTap final : public DragEventTap {
  public:
    XInput2DragEventTap() = default;
    ~XInput2DragEventTap() override;

    bool start(Handler handler) override;
    void stop() override;

  private:
    std::mutex lock_;
    std::unique_ptr<WatcherThread> thread_;
    bool running_ = false;
};

}  // namespace kavro::platform
