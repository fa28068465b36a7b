// The login window's picture on Linux: while the console session is the
// greeter's, the whole X root window and its mapped top-level windows; at a
// person's desktop, nothing. Any thread.
#pragma once

#include <memory>

#include "platform/LoginWindowImages.h"
#include "platform/UserAccounts.h"
#include "platform/linux/x11/X11ScreenCapture.h"

namespace kavro::platform {

class X11GreeterImageSource final : public LoginWindowImageSource {
  public:
    X11GreeterImageSource(std::shared_ptr<const ConsoleSessionSource> console,
                          std::shared_ptr<const DisplayServices> displays)
        : console_(std::move(console)), capture_(std::move(displays)) {}

    PixelBufferRef windowListImage() override;
    std::optional<size_t> onScreenWindowCount() override;

  private:
    const std::shared_ptr<const ConsoleSessionSource> console_;
    X11ScreenCaptureBackend capture_;
};

}  // namespace kavro::platform
