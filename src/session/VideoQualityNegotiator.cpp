// The controller side's video quality exchange.
#include "session/VideoQualityNegotiator.h"

#include "base/Socket.h"
#include "runtime/Logger.h"
#include "session/SessionControllerText.h"

namespace kavro {

using namespace session_text;

namespace {

VideoQualityMode qualityForCodec(VideoCodecMode codec) {
    return codec == VideoCodecMode::mjpeg444FourTile ? VideoQualityMode::ultra : VideoQualityMode::standard;
}

std::string codecNumber(VideoCodecMode codec) {
    return std::to_string(static_cast<uint32_t>(codec));
}

}  // namespace

ControllerVideoRequest VideoQualityNegotiator::controllerRequest() const {
    return ControllerVideoRequest{0, 0, requestFPS, requestBitrate, desiredQuality_, sequence_, true};
}

void VideoQualityNegotiator::beginControllerSession() {
    if (desiredQuality_ == VideoQualityMode::ultra && !peerSupportsMF444_) {
        desiredQuality_ = VideoQualityMode::standard;
        report(VideoQualityMode::standard, "超清模式切换失败，远端版本不支持，已回退默认画质");
    }
    sequence_ += 1;
}

void VideoQualityNegotiator::resumeAfterControlRequest() {
    if (desiredQuality_ == VideoQualityMode::ultra && actualCodec_ == VideoCodecMode::h264 && !switchTask_) {
        setDesiredQuality(VideoQualityMode::ultra);
    }
}

void VideoQualityNegotiator::endSession() {
    peerSupportsMF444_ = false;
    actualCodec_ = VideoCodecMode::h264;
    cancel();
}

void VideoQualityNegotiator::cancel() {
    if (switchTask_) switchTask_->cancel();
    switchTask_.reset();
}

void VideoQualityNegotiator::report(VideoQualityMode mode, const std::string& text) {
    if (handler_) handler_(mode, text);
}

void VideoQualityNegotiator::setDesiredQuality(VideoQualityMode quality) {
    auto store = context_.runtimeStore.lock();
    if (!store || store->snapshot().role != SessionRole::controller || !context_.sessionPeer()) {
        desiredQuality_ = quality;
        report(quality,
               quality == VideoQualityMode::standard ? "已选择默认画质" : "连接成功后将尝试进入超清模式");
        return;
    }
    if (quality == VideoQualityMode::ultra && !peerSupportsMF444_) {
        desiredQuality_ = VideoQualityMode::standard;
        report(VideoQualityMode::standard, "超清模式切换失败，远端版本不支持，已回退默认画质");
        return;
    }
    desiredQuality_ = quality;
    sequence_ += 1;
    const uint64_t sequence = sequence_;
    if (switchTask_) switchTask_->cancel();
    logInfo("VIDEO][QUALITY][LOCAL", "desired=" + qualityNumber(quality) +
                                         " actual=" + codecNumber(actualCodec_) +
                                         " quality_seq=" + std::to_string(sequence));
    const std::string peer = *context_.sessionPeer();
    transmit(quality, sequence, peer, 1);
    std::weak_ptr<VideoQualityNegotiator> weak = weak_from_this();
    switchTask_ = mainExecutor().postAfter(watchdogSeconds, [weak, sequence, quality, peer] {
        if (auto self = weak.lock()) self->runWatchdog(sequence, quality, peer);
    });
}

void VideoQualityNegotiator::transmit(VideoQualityMode quality, uint64_t sequence,
                                      const std::string& peerIPAddress, int attempt) {
    if (attempt > attempts || sequence != sequence_) return;
    context_.channel->sendVideoQuality(
        DiscoveryControlMessage{
            DiscoveryControlMessage::VideoQuality{context_.localIdentity, quality, sequence, true}},
        peerIPAddress, sequence, quality,
        continueOnMain<std::variant<bool, ControlSocketError>>(
            weak_from_this(),
            std::function<void(VideoQualityNegotiator&, const std::variant<bool, ControlSocketError>&)>(
                [quality, sequence, peerIPAddress, attempt](
                    VideoQualityNegotiator& self, const std::variant<bool, ControlSocketError>& result) {
                    if (sequence != self.sequence_) return;
                    const auto* confirmed = std::get_if<bool>(&result);
                    const std::string outcome =
                        confirmed ? (*confirmed ? "confirmed" : "unconfirmed")
                                  : "error:" + std::get<ControlSocketError>(result).localizedDescription();
                    logInfo("VIDEO][QUALITY][TX",
                            "quality=" + qualityNumber(quality) + " quality_seq=" + std::to_string(sequence) +
                                " attempt=" + std::to_string(attempt) + " result=" + outcome);
                    if ((confirmed && *confirmed) || attempt >= attempts) return;
                    std::weak_ptr<VideoQualityNegotiator> weak = self.weak_from_this();
                    mainExecutor().postAfter(retrySeconds, [weak, quality, sequence, peerIPAddress, attempt] {
                        if (auto self = weak.lock())
                            self->transmit(quality, sequence, peerIPAddress, attempt + 1);
                    });
                })));
    // The controlled side treats this as a repeat of the running session and
    // rebuilds its video with the new quality even if VIDEO_QUALITY was lost.
    context_.channel->send(DiscoveryControlMessage{DiscoveryControlMessage::ControlRequest{
                               context_.localIdentity, controllerRequest()}},
                           peerIPAddress, true, [](const auto&) {});
}

void VideoQualityNegotiator::runWatchdog(uint64_t sequence, VideoQualityMode quality,
                                         const std::string& peerIPAddress) {
    if (sequence != sequence_) return;
    const bool ultraFrames = actualCodec_ == VideoCodecMode::mjpeg444FourTile;
    if (ultraFrames == (quality == VideoQualityMode::ultra)) {
        completeSwitch(quality, sequence);
        return;
    }
    if (ultraFrames) {
        desiredQuality_ = VideoQualityMode::ultra;
        report(VideoQualityMode::ultra, "退出超清模式失败，仍保持超清模式");
        logMessage("WARN", "VIDEO][QUALITY][SWITCH_FAILED",
                   "requested=standard actual=" + codecNumber(actualCodec_) + " keep=ultra");
        return;
    }
    desiredQuality_ = VideoQualityMode::standard;
    sequence_ = sequence + 1;
    report(VideoQualityMode::standard, "超清模式切换失败，已回退默认画质");
    logMessage("WARN", "VIDEO][QUALITY][SWITCH_FAILED",
               "requested=ultra actual=" + codecNumber(actualCodec_) +
                   " fallback=standard repair_seq=" + std::to_string(sequence + 1));
    transmit(VideoQualityMode::standard, sequence + 1, peerIPAddress, 1);
}

void VideoQualityNegotiator::completeSwitch(VideoQualityMode mode, uint64_t sequence) {
    if (switchTask_) switchTask_->cancel();
    switchTask_.reset();
    logInfo("VIDEO][QUALITY][SWITCH_COMPLETE",
            "mode=" + qualityNumber(mode) + " quality_seq=" + std::to_string(sequence));
    report(mode, mode == VideoQualityMode::ultra ? "已进入超清模式" : "已退出超清模式");
}

void VideoQualityNegotiator::handleReceivedCodec(VideoCodecMode codec, uint32_t frameID,
                                                 SessionGeneration generation) {
    auto store = context_.runtimeStore.lock();
    if (!store || store->snapshot().generation != generation ||
        store->snapshot().role != SessionRole::controller) {
        return;
    }
    const VideoCodecMode previous = actualCodec_;
    actualCodec_ = codec;
    if (previous != codec) {
        logInfo("VIDEO][QUALITY][ACTUAL_FRAME",
                std::string("old=") + logName(previous) + " new=" + logName(codec) +
                    " frame=" + std::to_string(frameID) + " quality_seq=" + std::to_string(sequence_));
    }
    if (qualityForCodec(codec) == desiredQuality_ && switchTask_) {
        completeSwitch(desiredQuality_, sequence_);
    }
}

}  // namespace kavro
