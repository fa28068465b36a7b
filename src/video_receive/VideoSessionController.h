// The controller side of the video channel for one pipeline process: while
// this machine controls a session it receives the peer's video, routes each
// packet to the H.264 or the four-tile decoder by its codec flag, hands every
// decoded picture to the shared presenter, reports the first picture of a run
// (and the first after an outage) to the session controller, writes video
// state, channel state, messages and receive metrics to the runtime store,
// and watches the stream on a 0.5 s tick: re-requests video while nothing has
// arrived, declares an outage after 2 s of silence and re-requests from 5 s.
// Created once by the composition root; main thread only. Its services reach
// it only through main-thread tasks that hold its forwarder weakly.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/Clock.h"
#include "base/Executor.h"
#include "model/StateEnums.h"
#include "model/VideoFrames.h"
#include "platform/H264Decompression.h"
#include "runtime/RuntimeStore.h"
#include "video_receive/H264Decoder.h"
#include "video_receive/MF444Decoder.h"
#include "video_receive/VideoFramePresenter.h"
#include "video_receive/VideoMetricsAccumulator.h"
#include "video_receive/VideoReceiverService.h"

namespace kavro {

// What the session controller offers this channel; set by the composition root
// with closures that hold the session controller weakly. A missing one is a no-op.
struct VideoSessionControllerLink {
    std::function<void(SessionGeneration)> handleFirstVideoFrame;
    std::function<void(VideoCodecMode, uint32_t frameID, SessionGeneration)> handleReceivedVideoCodec;
    std::function<void(SessionGeneration, const std::string& reason)> retryVideoControlRequest;
    std::function<void(SessionGeneration, const std::string& reason)> requestVideoReconnect;
};

class VideoSessionController;

// Holds the controller weakly; every service handler goes through it.
class VideoSessionEventForwarder {
  public:
    std::weak_ptr<VideoSessionController> target;
};

class VideoSessionController : public std::enable_shared_from_this<VideoSessionController> {
  public:
    static constexpr double metricsIntervalSeconds = 0.5;
    static constexpr double initialHandshakeRetrySeconds = 0.9;
    static constexpr double outageSilenceSeconds = 2.0;
    static constexpr double persistentOutageSilenceSeconds = 5.0;
    static constexpr double persistentRetrySeconds = 1.5;

    // Services default to the real ones; tests substitute their queues and engines.
    struct Services {
        std::shared_ptr<VideoReceiverService> receiver;
        std::shared_ptr<H264Decoder> decoder;
        std::shared_ptr<MF444Decoder> mf444Decoder;
    };

    // Services not given are made here; the H.264 decoder decodes with `h264Decompression`.
    static std::shared_ptr<VideoSessionController> create(
        std::weak_ptr<RuntimeStore> runtimeStore, std::shared_ptr<VideoFramePresenter> presenter,
        std::shared_ptr<platform::H264DecompressionFactory> h264Decompression, Services services = {});
    VideoSessionController(const VideoSessionController&) = delete;
    VideoSessionController& operator=(const VideoSessionController&) = delete;

    void setSessionController(VideoSessionControllerLink link) { sessionController_ = std::move(link); }

    void start(const std::string& peerIPAddress, const std::string& localIPAddress, uint16_t port,
               SessionGeneration generation);
    void stop(bool clearSurface, bool resetStatus);

    // Main-thread operations reached from the services' handlers and the timer.
    void handleReceiverEvent(const VideoReceiverEvent& event, SessionGeneration generation);
    void handleDecoderEvent(const VideoDecoderEvent& event, SessionGeneration generation);
    void handleFirstDecodedFrame(SessionGeneration generation);
    void handleReceivedCodec(bool isUltra, uint32_t frameID, SessionGeneration generation);
    void tick();
    void setStatus(VideoState videoState, ChannelState channelState, const std::string& message);
    // The controlled machine as the status texts name it.
    std::string peerLabel() const;

    // The handlers start gives to the services; they run on the services' threads.
    VideoReceiverService::PacketHandler packetHandler() const;
    H264Decoder::FrameHandler decodedFrameHandler() const;

    const std::shared_ptr<VideoMetricsAccumulator>& metrics() const { return metrics_; }
    const std::shared_ptr<VideoFramePresenter>& presenter() const { return presenter_; }
    std::optional<SessionGeneration> activeGeneration() const { return activeGeneration_; }

  private:
    VideoSessionController(std::weak_ptr<RuntimeStore> runtimeStore,
                           std::shared_ptr<VideoFramePresenter> presenter,
                           std::shared_ptr<platform::H264DecompressionFactory> h264Decompression,
                           Services services);

    // The staleness rule: the event's generation is the running one and the store's.
    bool isCurrent(SessionGeneration generation) const;
    double now() const { return mainExecutor().clock().uptime(); }
    void logResolution(const VideoMetricsSample& sample, SessionGeneration generation);
    void watchdog(const VideoMetricsSample& sample, SessionGeneration generation);

    std::weak_ptr<RuntimeStore> runtimeStore_;
    VideoSessionControllerLink sessionController_;
    std::shared_ptr<VideoReceiverService> receiver_;
    std::shared_ptr<H264Decoder> decoder_;
    std::shared_ptr<MF444Decoder> mf444Decoder_;
    std::shared_ptr<VideoFramePresenter> presenter_;
    std::shared_ptr<VideoMetricsAccumulator> metrics_;
    std::shared_ptr<VideoSessionEventForwarder> forwarder_;
    TimerHandle metricsTimer_;
    std::optional<SessionGeneration> activeGeneration_;
    std::optional<std::string> activePeerIPAddress_;
    double sessionStartUptime_ = 0;
    double lastInitialHandshakeRetryUptime_ = 0;
    double lastPersistentRetryUptime_ = 0;
    uint64_t lastObservedReceivedFrames_ = 0;
    int64_t lastLoggedStreamWidth_ = 0;
    int64_t lastLoggedStreamHeight_ = 0;
    int64_t lastLoggedDesktopWidth_ = 0;
    int64_t lastLoggedDesktopHeight_ = 0;
    bool watchdogIssued_ = false;
    std::optional<VideoCodecMode> activeCodec_;
};

}  // namespace kavro
