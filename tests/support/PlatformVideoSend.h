// The video send side on a whole platform (the real Linux services), each part
// given the members the composition root gives it, for tests and benchmarks
// that run the capture service or the controlled video controller for real.
#pragma once

#include <memory>

#include "platform/PlatformServices.h"
#include "video_send/ControlledVideoSessionController.h"
#include "video_send/ScreenCaptureService.h"

namespace kavro::test {

inline std::shared_ptr<ScreenCaptureService> screenCaptureService(
    const platform::PlatformServices& platform, ScreenCaptureService::Options options = {}) {
    return ScreenCaptureService::create(platform.screenCapture, platform.screenLock, platform.displays,
                                        std::move(options));
}

inline ControlledVideoSessionController::Platform controlledVideoPlatform(
    const platform::PlatformServices& platform) {
    return {.displays = platform.displays,
            .displayHDR = platform.displayHDR,
            .screenCapture = platform.screenCapture,
            .screenLock = platform.screenLock,
            .loginWindowImages = platform.loginWindowImages,
            .displayRuntime = platform.displayRuntime,
            .h264Compression = platform.h264Compression};
}

}  // namespace kavro::test
