#include "platform/linux/X11GreeterImageSource.h"

#include <string>

namespace kavro::platform {

PixelBufferRef X11GreeterImageSource::windowListImage() {
    const auto session = console_->activeSession();
    if (!session || session->sessionClass != "greeter") return nullptr;
    std::string error;
    return capture_.rootImage(error);
}

}  // namespace kavro::platform
