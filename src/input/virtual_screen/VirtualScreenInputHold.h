// Whether the virtual screen has this desktop's input now: from the moment it
// accepts an entry onto the peer's screen until it leaves it. On X its hold is
// a grab that other windows notice (focus and crossing events); the remote
// input view stands aside meanwhile instead of taking those for the user's.
// Implemented by the virtual screen controller; any thread may ask.
#pragma once

namespace kavro {

class VirtualScreenInputHold {
  public:
    virtual ~VirtualScreenInputHold() = default;
    virtual bool isOnRemoteScreen() const = 0;
};

}  // namespace kavro
