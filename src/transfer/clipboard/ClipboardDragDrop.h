// What the clipboard session asks of the drag-and-drop controller: follow the
// session and take the peer's drag descriptions. Main thread; the
// drag-and-drop controller implements it.
#pragma once

#include <string>

#include "model/Bytes.h"
#include "model/SessionState.h"

namespace kavro {

class ClipboardDragDrop {
  public:
    virtual ~ClipboardDragDrop() = default;
    virtual void start(SessionRole role, SessionGeneration generation) = 0;
    virtual void stop(const std::string& reason) = 0;
    virtual void handleRemoteDragInfo(const Bytes& payload) = 0;
};

}  // namespace kavro
