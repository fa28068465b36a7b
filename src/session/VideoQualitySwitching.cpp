// The controller's video quality: the wish, the VIDEO_QUALITY exchange with
// its retries, confirmation by the codec of received frames, and the 5 s
// watchdog that falls back when the frames never change.
#include "base/Socket.h"
#include "runtime/Logger.h"
#include "session/SessionController.h"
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

void SessionController::reportVideoQuality(VideoQualityMode mode, const std::string& text) {
    if (videoQualityHandler_) videoQualityHandler_(mode, text);
}

void SessionController::setDesiredVideoQuality(VideoQualityMode quality) {
    auto store = runtimeStore_.lock();
    if (!store || store->snapshot().role != SessionRole::controller || !activePeerIPAddress_) {
        desiredVideoQuality_ = quality;
        reportVideoQuality(quality, quality == VideoQualityMode::standard ? "已选择默认画质"
                                                                          : "连接成功后将尝试进入超清模式");
        return;
    }
    if (quality == VideoQualityMode::ultra && !activePeerSupportsMF444_) {
        desiredVideoQuality_ = VideoQualityMode::standard;
        reportVideoQuality(VideoQualityMode::standard, "超清模式切换失败，远端版本不支持，已回退默认画质");
        return;
    }
    desiredVideoQuality_ = quality;
    qualitySequence_ += 1;
    const uint64_t sequence = qualitySequence_;
    if (qualitySwitchTask_) qualitySwitchTask_->cancel();
    logInfo("VIDEO][QUALITY][LOCAL", "desired=" + qualityNumber(quality) +
                                         " actual=" + codecNumber(actualVideoCodec_) +
                                         " quality_seq=" + std::to_string(sequence));
    const std::string peer = *activePeerIPAddress_;
    transmitVideoQuality(quality, sequence, peer, 1);
    std::weak_ptr<SessionController> weak = weak_from_this();
    qualitySwitchTask_ = mainExecutor().postAfter(qualityWatchdogSeconds, [weak, sequence, quality, peer] {
        if (auto self = weak.lock()) self->runQualityWatchdog(sequence, quality, peer);
    });
}

void SessionController::transmitVideoQuality(VideoQualityMode quality, uint64_t sequence,
                                             const std::string& peerIPAddress, int attempt) {
    if (attempt > qualityAttempts || sequence != qualitySequence_) return;
    controlService_->sendVideoQuality(
        DiscoveryControlMessage{
            DiscoveryControlMessage::VideoQuality{localIdentity_, quality, sequence, true}},
        peerIPAddress, sequence, quality,
        onMain<std::variant<bool, ControlSocketError>>([quality, sequence, peerIPAddress, attempt](
                                                           SessionController& self, const auto& result) {
            if (sequence != self.qualitySequence_) return;
            const auto* confirmed = std::get_if<bool>(&result);
            const std::string outcome =
                confirmed ? (*confirmed ? "confirmed" : "unconfirmed")
                          : "error:" + std::get<ControlSocketError>(result).localizedDescription();
            logInfo("VIDEO][QUALITY][TX", "quality=" + qualityNumber(quality) +
                                              " quality_seq=" + std::to_string(sequence) +
                                              " attempt=" + std::to_string(attempt) + " result=" + outcome);
            if ((confirmed && *confirmed) || attempt >= qualityAttempts) return;
            std::weak_ptr<SessionController> weak = self.weak_from_this();
            mainExecutor().postAfter(qualityRetrySeconds, [weak, quality, sequence, peerIPAddress, attempt] {
                if (auto self = weak.lock())
                    self->transmitVideoQuality(quality, sequence, peerIPAddress, attempt + 1);
            });
        }));
    // The controlled side treats this as a repeat of the running session and
    // rebuilds its video with the new quality even if VIDEO_QUALITY was lost.
    controlService_->send(
        DiscoveryControlMessage{DiscoveryControlMessage::ControlRequest{localIdentity_, controllerRequest()}},
        peerIPAddress, true, [](const auto&) {});
}

void SessionController::runQualityWatchdog(uint64_t sequence, VideoQualityMode quality,
                                           const std::string& peerIPAddress) {
    if (sequence != qualitySequence_) return;
    const bool ultraFrames = actualVideoCodec_ == VideoCodecMode::mjpeg444FourTile;
    if (ultraFrames == (quality == VideoQualityMode::ultra)) {
        completeVideoQualitySwitch(quality, sequence);
        return;
    }
    if (ultraFrames) {
        desiredVideoQuality_ = VideoQualityMode::ultra;
        reportVideoQuality(VideoQualityMode::ultra, "退出超清模式失败，仍保持超清模式");
        logMessage("WARN", "VIDEO][QUALITY][SWITCH_FAILED",
                   "requested=standard actual=" + codecNumber(actualVideoCodec_) + " keep=ultra");
        return;
    }
    desiredVideoQuality_ = VideoQualityMode::standard;
    qualitySequence_ = sequence + 1;
    reportVideoQuality(VideoQualityMode::standard, "超清模式切换失败，已回退默认画质");
    logMessage("WARN", "VIDEO][QUALITY][SWITCH_FAILED",
               "requested=ultra actual=" + codecNumber(actualVideoCodec_) +
                   " fallback=standard repair_seq=" + std::to_string(sequence + 1));
    transmitVideoQuality(VideoQualityMode::standard, sequence + 1, peerIPAddress, 1);
}

void SessionController::completeVideoQualitySwitch(VideoQualityMode mode, uint64_t sequence) {
    if (qualitySwitchTask_) qualitySwitchTask_->cancel();
    qualitySwitchTask_.reset();
    logInfo("VIDEO][QUALITY][SWITCH_COMPLETE",
            "mode=" + qualityNumber(mode) + " quality_seq=" + std::to_string(sequence));
    reportVideoQuality(mode, mode == VideoQualityMode::ultra ? "已进入超清模式" : "已退出超清模式");
}

void SessionController::handleReceivedVideoCodec(VideoCodecMode codec, uint32_t frameID,
                                                 SessionGeneration generation) {
    auto store = runtimeStore_.lock();
    if (!store || store->snapshot().generation != generation ||
        store->snapshot().role != SessionRole::controller) {
        return;
    }
    const VideoCodecMode previous = actualVideoCodec_;
    actualVideoCodec_ = codec;
    if (previous != codec) {
        logInfo("VIDEO][QUALITY][ACTUAL_FRAME",
                std::string("old=") + logName(previous) + " new=" + logName(codec) +
                    " frame=" + std::to_string(frameID) + " quality_seq=" + std::to_string(qualitySequence_));
    }
    if (qualityForCodec(codec) == desiredVideoQuality_ && qualitySwitchTask_) {
        completeVideoQualitySwitch(desiredVideoQuality_, qualitySequence_);
    }
}

}  // namespace kavro
