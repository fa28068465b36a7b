// Watches the left mouse button of the whole desktop for the drag-and-drop
// controller through the platform's drag event tap, logs presses and
// releases with their origin, and hands every press, drag and release with
// its injected flag to its handler on the tap's thread. One per session
// whose role is controller or controlled; stop() (also on destruction)
// returns only when the handler can no longer be called.
#pragma once

#include <memory>

#include "platform/DragEventTap.h"

namespace kavro {

class ControlledDragEventMonitor {
  public:
    using Handler = platform::DragEventTap::Handler;

    ControlledDragEventMonitor(std::unique_ptr<platform::DragEventTap> tap, Handler handler);
    ~ControlledDragEventMonitor();
    ControlledDragEventMonitor(const ControlledDragEventMonitor&) = delete;
    ControlledDragEventMonitor& operator=(const ControlledDragEventMonitor&) = delete;

    bool start();
    void stop();

  private:
    std::unique_ptr<platform::DragEventTap> tap_;
    Handler handler_;
    bool running_ = false;
};

}  // namespace kavro
