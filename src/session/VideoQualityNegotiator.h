// The controller side's video quality: the user's wish, the VIDEO_QUALITY
// exchange with its retries, confirmation by the codec of received frames,
// and the watchdog that falls back when the frames never change. Owned by the
// session controller, which tells it when a session with a peer begins and
// ends; main thread only. Results reach the handler as a mode and a text.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "model/PeerIdentity.h"
#include "model/SessionState.h"
#include "model/VideoFrames.h"
#include "runtime/RuntimeStore.h"
#include "session/SessionContext.h"

namespace kavro {

class VideoQualityNegotiator : public std::enable_shared_from_this<VideoQualityNegotiator> {
  public:
    using Handler = std::function<void(VideoQualityMode, const std::string& message)>;

    static constexpr int64_t requestFPS = 30;
    static constexpr int64_t requestBitrate = 80000000;
    static constexpr double watchdogSeconds = 5.0;
    static constexpr double retrySeconds = 0.3;
    static constexpr int attempts = 3;

    explicit VideoQualityNegotiator(SessionContext context) : context_(std::move(context)) {}

    void setHandler(Handler handler) { handler_ = std::move(handler); }

    void setDesiredQuality(VideoQualityMode quality);
    void handleReceivedCodec(VideoCodecMode codec, uint32_t frameID, SessionGeneration generation);

    // A controller session with a peer begins: falls back to standard when the
    // peer cannot decode four-tile frames and starts a new quality sequence.
    void beginControllerSession();
    void setPeerSupportsMF444(bool supported) { peerSupportsMF444_ = supported; }
    // The control request reached the peer: a wish for ultra that is not running yet is sent now.
    void resumeAfterControlRequest();
    // The session ended: frames are H.264 again and no switch is pending.
    void endSession();
    void cancel();

    // The video request this side sends in its control requests.
    ControllerVideoRequest controllerRequest() const;

    VideoQualityMode desiredQuality() const { return desiredQuality_; }
    VideoCodecMode actualCodec() const { return actualCodec_; }
    uint64_t sequence() const { return sequence_; }
    bool isSwitchPending() const { return switchTask_.has_value(); }

  private:
    void transmit(VideoQualityMode quality, uint64_t sequence, const std::string& peerIPAddress, int attempt);
    void runWatchdog(uint64_t sequence, VideoQualityMode quality, const std::string& peerIPAddress);
    void completeSwitch(VideoQualityMode mode, uint64_t sequence);
    void report(VideoQualityMode mode, const std::string& text);

    SessionContext context_;
    Handler handler_;
    VideoQualityMode desiredQuality_ = VideoQualityMode::standard;
    VideoCodecMode actualCodec_ = VideoCodecMode::h264;
    uint64_t sequence_ = 0;
    bool peerSupportsMF444_ = false;
    std::optional<TimerHandle> switchTask_;
};

}  // namespace kavro
