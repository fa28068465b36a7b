#include "video_send/LegacyDisplayStreamCaptureService.h"

namespace kavro {

void LegacyDisplayStreamCaptureService::stop() {
    std::shared_ptr<platform::RuntimeDisplayStream> token;
    std::shared_ptr<CallbackContext> context;
    std::optional<SessionGeneration> generation;
    ScreenCaptureSource::EventHandler eventHandler;
    {
        std::lock_guard lock(lock_);
        token = std::move(token_);
        token_.reset();
        context = std::move(callbackContext_);
        callbackContext_.reset();
        generation = activeGeneration_;
        activeGeneration_.reset();
        eventHandler = std::move(eventHandler_);
        eventHandler_ = nullptr;
        frameHandler_ = nullptr;
        configuredWidth_ = configuredHeight_ = desktopWidth_ = desktopHeight_ = 0;
        frameNumber_ = 0;
        firstFrameLogged_ = false;
    }
    const bool hadStream = token != nullptr;
    if (token) library_->displayStreamStop(token.get());
    token.reset();  // releases the library's stream
    context.reset();
    if (hadStream && generation && eventHandler) eventHandler(ScreenCaptureEvent::stopped(), *generation);
}

int64_t LegacyDisplayStreamCaptureService::fps() const {
    std::lock_guard lock(lock_);
    return fps_;
}

}  // namespace kavro
