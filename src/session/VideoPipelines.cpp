#include "session/VideoPipelines.h"

#include "session/SessionController.h"
#include "video_receive/VideoSessionController.h"
#include "video_send/ControlledVideoSessionController.h"

namespace kavro {

ReceiveVideoPipeline::ReceiveVideoPipeline(std::shared_ptr<VideoSessionController> controller)
    : controller_(std::move(controller)) {}

void ReceiveVideoPipeline::start(SessionRole, const ChannelEndpoints& endpoints) {
    controller_->start(endpoints.peer, endpoints.local, endpoints.port, endpoints.generation);
}

void ReceiveVideoPipeline::stop(const std::string&) {
    controller_->stop(true, true);
}

bool ReceiveVideoPipeline::needsRestart(SessionGeneration) {
    return false;
}

ControlledVideoPipeline::ControlledVideoPipeline(std::shared_ptr<ControlledVideoSessionController> controller)
    : controller_(std::move(controller)) {}

void ControlledVideoPipeline::start(SessionRole, const ChannelEndpoints& endpoints) {
    controller_->start(endpoints.peer, endpoints.local, endpoints.port, request_, endpoints.generation);
}

void ControlledVideoPipeline::stop(const std::string&) {
    controller_->stop(true);
}

bool ControlledVideoPipeline::needsRestart(SessionGeneration generation) {
    return controller_->acceptsRestartRequest(generation);
}

void ControlledVideoPipeline::setControllerRequest(const ControllerVideoRequest& request) {
    request_ = request;
}

std::string ControlledVideoPipeline::diagnosticSummary(SessionGeneration generation) {
    return controller_->diagnosticSummary(generation);
}

void ControlledVideoPipeline::traceControlRequest(const ControllerVideoRequest& request,
                                                  SessionGeneration generation, const std::string& transport,
                                                  uint64_t serial) {
    controller_->traceControlRequest(request, generation, transport, serial);
}

void ControlledVideoPipeline::traceControlStop(SessionGeneration generation, const std::string& transport,
                                               uint64_t serial) {
    controller_->traceControlStop(generation, transport, serial);
}

void ControlledVideoPipeline::traceVisibility(bool hidden, uint64_t viewSequence,
                                              SessionGeneration generation, uint64_t serial) {
    controller_->traceVisibility(hidden, viewSequence, generation, serial);
}

void ControlledVideoPipeline::applyControllerVisibility(bool hidden, uint64_t viewSequence,
                                                        SessionGeneration generation) {
    controller_->applyControllerVisibility(hidden, viewSequence, generation);
}

VideoPipelines makeVideoPipelines(const std::shared_ptr<RuntimeStore>& runtimeStore,
                                  const VideoChannelHooks& hooks,
                                  const platform::PlatformServices& platform) {
    auto presenter = VideoFramePresenter::create();
    auto video = VideoSessionController::create(runtimeStore, presenter, platform.h264Decompression);
    const std::weak_ptr<SessionController> session = hooks.sessionController;
    video->setSessionController(VideoSessionControllerLink{
        [session](SessionGeneration generation) {
            if (auto target = session.lock()) target->handleFirstVideoFrame(generation);
        },
        [session](VideoCodecMode codec, uint32_t frameID, SessionGeneration generation) {
            if (auto target = session.lock()) target->handleReceivedVideoCodec(codec, frameID, generation);
        },
        [session](SessionGeneration generation, const std::string& reason) {
            if (auto target = session.lock()) target->retryVideoControlRequest(generation, reason);
        },
        [session](SessionGeneration generation, const std::string& reason) {
            if (auto target = session.lock()) target->requestVideoReconnect(generation, reason);
        },
    });
    auto controlled = ControlledVideoSessionController::create(
        runtimeStore, {.displays = platform.displays,
                       .displayHDR = platform.displayHDR,
                       .screenCapture = platform.screenCapture,
                       .screenLock = platform.screenLock,
                       .loginWindowImages = platform.loginWindowImages,
                       .displayRuntime = platform.displayRuntime,
                       .h264Compression = platform.h264Compression});
    controlled->firstFrameHandler = hooks.firstFrameSent;
    return {std::make_shared<ReceiveVideoPipeline>(video),
            std::make_shared<ControlledVideoPipeline>(controlled), presenter};
}

}  // namespace kavro
