#include "platform/ScreenCapture.h"

#include <mutex>

#include "platform/linux/X11ScreenCapture.h"

namespace kavro::platform {

namespace {
std::mutex mutex;
std::shared_ptr<ScreenCaptureBackend> backendOverride;
}  // namespace

std::shared_ptr<ScreenCaptureBackend> screenCaptureBackend() {
    static const auto system = std::make_shared<X11ScreenCaptureBackend>();
    std::lock_guard lock(mutex);
    return backendOverride ? backendOverride : system;
}

void setScreenCaptureBackend(std::shared_ptr<ScreenCaptureBackend> backend) {
    std::lock_guard lock(mutex);
    backendOverride = std::move(backend);
}

}  // namespace kavro::platform
