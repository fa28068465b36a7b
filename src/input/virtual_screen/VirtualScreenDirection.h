// The side of the local screens beyond which the peer's screen lies, as the
// tray menu sets it. The virtual screen controller implements it; until a
// composition root has one, its tray entries are shown disabled. Main thread.
#pragma once

#include "model/StateEnums.h"

namespace kavro {

class VirtualScreenDirectionSetter {
  public:
    virtual ~VirtualScreenDirectionSetter() = default;
    // Ends an active crossing when the side changes, stores the side and publishes it.
    virtual void setDirection(VirtualScreenState direction) = 0;
};

}  // namespace kavro
