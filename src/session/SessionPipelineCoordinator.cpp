#include "session/SessionPipelineCoordinator.h"

#include "model/LinkPorts.h"
#include "runtime/Logger.h"

namespace kavro {

namespace {
constexpr const char* logTag = "SESSION][PIPELINE";
}

SessionPipelineCoordinator::SessionPipelineCoordinator(
    std::shared_ptr<ControllerVideoChannel> video, std::shared_ptr<ControlledVideoChannel> controlledVideo,
    std::shared_ptr<ControllerInputChannel> input, std::shared_ptr<AudioChannel> audio,
    std::shared_ptr<ClipboardChannel> clipboard, ControlledPipelineProfile controlledProfile)
    : video_(std::move(video)),
      controlledVideo_(std::move(controlledVideo)),
      input_(std::move(input)),
      audio_(std::move(audio)),
      clipboard_(std::move(clipboard)),
      controlledProfile_(controlledProfile) {}

void SessionPipelineCoordinator::stopAll(const std::string& reason) {
    input_->stop(reason, true);
    // The controlled input channel stops here, once it exists.
    clipboard_->stop(true);
    audio_->stop(true);
    video_->stop(true, true);
    controlledVideo_->stop(true);
    logInfo(logTag, "all channels stopped reason=" + reason);
}

void SessionPipelineCoordinator::startControllerChannels(const std::string& peerIPAddress,
                                                         const std::string& localIPAddress,
                                                         uint16_t videoPort, uint16_t inputPort,
                                                         uint16_t audioPort, uint16_t clipboardPort,
                                                         SessionGeneration generation) {
    video_->start(peerIPAddress, localIPAddress, videoPort, generation);
    input_->start(peerIPAddress, localIPAddress, inputPort, generation);
    audio_->startController(peerIPAddress, localIPAddress, audioPort, generation);
    clipboard_->start(SessionRole::controller, false, peerIPAddress, localIPAddress, clipboardPort,
                      generation);
    logInfo(logTag, "controller channels started generation=" + std::to_string(generation.rawValue));
}

void SessionPipelineCoordinator::startControlledChannels(const std::string& peerIPAddress,
                                                         const std::string& localIPAddress,
                                                         uint16_t videoPort, uint16_t /*inputPort*/,
                                                         uint16_t audioPort, uint16_t clipboardPort,
                                                         const ControllerVideoRequest& request,
                                                         SessionGeneration generation) {
    controlledVideo_->start(peerIPAddress, localIPAddress, videoPort, request, generation);
    const bool full = controlledProfile_ == ControlledPipelineProfile::full;
    if (full) {
        audio_->startControlled(peerIPAddress, localIPAddress, audioPort, generation);
        clipboard_->start(SessionRole::controlled, true, peerIPAddress, localIPAddress, clipboardPort,
                          generation);
    } else {
        audio_->stop(true);
        clipboard_->stop(true);
    }
    const std::string suffix = full ? " profile=full" : " profile=loginwindow-minimal channels=video,input";
    logInfo(logTag, "controlled channels started generation=" + std::to_string(generation.rawValue) + suffix);
}

void SessionPipelineCoordinator::restartControlledVideo(const std::string& peerIPAddress,
                                                        const std::string& localIPAddress,
                                                        const ControllerVideoRequest& request,
                                                        SessionGeneration generation,
                                                        const std::string& reason) {
    controlledVideo_->start(peerIPAddress, localIPAddress, ports::video, request, generation);
    logInfo(logTag, "controlled video restarted generation=" + std::to_string(generation.rawValue) +
                        " reason=" + reason);
}

ControlledRestartNeeds SessionPipelineCoordinator::controlledRestartNeeds(
    SessionGeneration generation) const {
    ControlledRestartNeeds needs;
    needs.video = controlledVideo_->acceptsRestartRequest(generation);
    needs.audio = controlledProfile_ == ControlledPipelineProfile::full && audio_->needsRestart(generation);
    needs.clipboard =
        controlledProfile_ == ControlledPipelineProfile::full && clipboard_->needsRestart(generation);
    return needs;
}

}  // namespace kavro
