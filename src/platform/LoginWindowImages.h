// The whole-screen image that the login-window snapshot source takes from the
// window system, and how many windows show there. On Linux the login window is
// a logind "greeter" session: while one is the console session, the image is
// the X root window (BGRA, its own size) and the windows are the root's mapped
// children; outside it the source has neither. Any thread.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>

#include "model/PixelBuffer.h"

namespace kavro::platform {

class LoginWindowImageSource {
  public:
    virtual ~LoginWindowImageSource() = default;
    // Null when there is no login window or no image.
    virtual PixelBufferRef windowListImage() = 0;
    // None when there is no login window or its windows cannot be listed.
    virtual std::optional<size_t> onScreenWindowCount() { return std::nullopt; }
};

}  // namespace kavro::platform
