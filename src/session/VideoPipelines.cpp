#include "session/VideoPipelines.h"

#include "video_send/ControlledVideoSessionController.h"

namespace kavro {

namespace {

class InertControllerVideo final : public ControllerVideoChannel {
  public:
    void start(const std::string&, const std::string&, uint16_t, SessionGeneration) override {}
    void stop(bool, bool) override {}
};

}  // namespace

ControlledVideoPipeline::ControlledVideoPipeline(std::shared_ptr<ControlledVideoSessionController> controller)
    : controller_(std::move(controller)) {}

void ControlledVideoPipeline::start(const std::string& peerIPAddress, const std::string& localIPAddress,
                                    uint16_t port, const ControllerVideoRequest& request,
                                    SessionGeneration generation) {
    controller_->start(peerIPAddress, localIPAddress, port, request, generation);
}

void ControlledVideoPipeline::stop(bool resetStatus) {
    controller_->stop(resetStatus);
}

bool ControlledVideoPipeline::acceptsRestartRequest(SessionGeneration generation) {
    return controller_->acceptsRestartRequest(generation);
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

void ControlledVideoPipeline::traceVisibility(bool hidden, uint64_t viewSequence, SessionGeneration generation,
                                              uint64_t serial) {
    controller_->traceVisibility(hidden, viewSequence, generation, serial);
}

void ControlledVideoPipeline::applyControllerVisibility(bool hidden, uint64_t viewSequence,
                                                        SessionGeneration generation) {
    controller_->applyControllerVisibility(hidden, viewSequence, generation);
}

VideoPipelines makeVideoPipelines(const std::shared_ptr<RuntimeStore>& runtimeStore, const VideoChannelHooks& hooks) {
    auto controlled = ControlledVideoSessionController::create(runtimeStore);
    controlled->firstFrameHandler = hooks.firstFrameSent;
    return {std::make_shared<InertControllerVideo>(), std::make_shared<ControlledVideoPipeline>(controlled)};
}

}  // namespace kavro
