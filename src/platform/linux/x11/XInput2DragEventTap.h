// The drag event tap of an X display: XInput2 raw button and motion events
// selected on the root window of the display named by DISPLAY, which arrive
// whichever window has the pointer and during another client's grab (a file
// drag holds one). Raw events carry no position, so the pointer is queried
// for each one. An event counts as injected when its source device is the
// server's XTEST pointer, the device through which the input injector posts
// the peer's mouse, and the posted-pointer record knows it as one the
// injector made: xdotool or a VNC server post through the same device. One thread of its own reads the
// connection and calls the handler there; stop() joins it, so the handler's context outlives every call.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

#include "platform/DragEventTap.h"
#include "platform/PostedPointerRecord.h"
#include "platform/linux/system/WatcherThread.h"

namespace kavro::platform {

class XInput2DragEventTap final : public DragEventTap {
  public:
    // Without a record nothing counts as injected.
    explicit XInput2DragEventTap(std::shared_ptr<PostedPointerRecord> posted = nullptr)
        : posted_(std::move(posted)) {}
    ~XInput2DragEventTap() override;

    bool start(Handler handler) override;
    void stop() override;

  private:
    const std::shared_ptr<PostedPointerRecord> posted_;
    std::mutex lock_;
    std::unique_ptr<WatcherThread> thread_;
    bool running_ = false;
};

}  // namespace kavro::platform
