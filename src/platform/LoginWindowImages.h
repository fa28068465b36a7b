// The whole-screen image that the login-window snapshot source takes from the
// window system. On Linux the login window is a logind "greeter" session: while
// one is the console session, the image is the X root window (BGRA, its own
// size); outside it the source has no image. Any thread.
#pragma once

#include <memory>

#include "model/PixelBuffer.h"

namespace kavro::platform {

class LoginWindowImageSource {
  public:
    virtual ~LoginWindowImageSource() = default;
    // Null when there is no login window or no image.
    virtual PixelBufferRef windowListImage() = 0;
};

}  // namespace kavro::platform
