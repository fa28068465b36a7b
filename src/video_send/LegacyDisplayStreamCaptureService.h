// The display-stream screen source. The controlled video controller builds
// one with its other sources and stops it with them, but nothing starts it:
// it stays stopped, and stop only clears its fields (sending "stopped" only
// for a stream that existed). Main thread calls; fields under one lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/DisplayRuntimeLibrary.h"
#include "video_send/ScreenCaptureTypes.h"

namespace kavro {

class LegacyDisplayStreamCaptureService {
  public:
    // What a stream's frame callback is handed: the owner, weakly, and its generation.
    struct CallbackContext {
        std::weak_ptr<LegacyDisplayStreamCaptureService> owner;
        const SessionGeneration generation;
    };

    explicit LegacyDisplayStreamCaptureService(std::shared_ptr<const platform::DisplayRuntimeLibrary> library)
        : library_(std::move(library)) {}

    void stop();
    int64_t fps() const;

  private:
    const std::shared_ptr<const platform::DisplayRuntimeLibrary> library_;
    mutable std::mutex lock_;
    std::shared_ptr<platform::RuntimeDisplayStream> token_;
    std::shared_ptr<CallbackContext> callbackContext_;
    std::optional<SessionGeneration> activeGeneration_;
    ScreenCaptureSource::FrameHandler frameHandler_;
    ScreenCaptureSource::EventHandler eventHandler_;
    int64_t configuredWidth_ = 0;
    int64_t configuredHeight_ = 0;
    int64_t desktopWidth_ = 0;
    int64_t desktopHeight_ = 0;
    int64_t fps_ = 30;
    int64_t frameNumber_ = 0;
    bool firstFrameLogged_ = false;
};

}  // namespace kavro
