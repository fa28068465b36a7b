// What the virtual screen hands to drag and drop when a local file drag
// crosses the edge: the entry of the drag onto the peer's screen, its release
// there (which becomes a file offer to the peer; the completion reports
// whether the offer went out, at once with false when none can be made), and
// its return to the local displays with the button still held. The
// drag-and-drop controller implements it; main thread.
#pragma once

#include <functional>
#include <string>

#include "model/Geometry.h"

namespace kavro {

class VirtualScreenDragHandover {
  public:
    virtual ~VirtualScreenDragHandover() = default;

    // Screen point where the pointer left, remote pixel where it landed.
    virtual void handleVirtualScreenEntered(Point localPoint, Point remotePoint) = 0;
    virtual void handleVirtualScreenRemoteRelease(Point remotePoint,
                                                  std::function<void(bool success)> completion) = 0;
    virtual void handleVirtualScreenReturned(const std::string& reason) = 0;
};

}  // namespace kavro
