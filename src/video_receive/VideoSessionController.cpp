#include "video_receive/VideoSessionController.h"

#include <cmath>

#include "runtime/Logger.h"

namespace kavro {

namespace {

constexpr const char* receiveTag = "VIDEO][RECV";
constexpr const char* decodeTag = "VIDEO][DECODE";
constexpr const char* watchdogTag = "VIDEO][WATCHDOG";

std::string text(SessionGeneration generation) {
    return std::to_string(generation.rawValue);
}

std::string wholeMilliseconds(double seconds) {
    return std::to_string(static_cast<int64_t>(std::trunc(seconds * 1000.0)));
}

// Runs fn on the main thread with the controller, if the forwarder and its target still exist then.
template <typename Fn>
void postToController(const std::weak_ptr<VideoSessionEventForwarder>& forwarder, Fn fn) {
    mainExecutor().post([forwarder, fn = std::move(fn)] {
        auto strong = forwarder.lock();
        if (!strong) return;
        if (auto target = strong->target.lock()) fn(*target);
    });
}

}  // namespace

std::shared_ptr<VideoSessionController> VideoSessionController::create(
    std::weak_ptr<RuntimeStore> runtimeStore, std::shared_ptr<VideoFramePresenter> presenter,
    std::shared_ptr<platform::H264DecompressionFactory> h264Decompression, Services services) {
    std::shared_ptr<VideoSessionController> controller(new VideoSessionController(
        std::move(runtimeStore), std::move(presenter), std::move(h264Decompression), std::move(services)));
    controller->forwarder_->target = controller;
    return controller;
}

VideoSessionController::VideoSessionController(
    std::weak_ptr<RuntimeStore> runtimeStore, std::shared_ptr<VideoFramePresenter> presenter,
    std::shared_ptr<platform::H264DecompressionFactory> h264Decompression, Services services)
    : runtimeStore_(std::move(runtimeStore)),
      receiver_(services.receiver ? std::move(services.receiver) : std::make_shared<VideoReceiverService>()),
      decoder_(services.decoder ? std::move(services.decoder)
                                : H264Decoder::create({nullptr, std::move(h264Decompression)})),
      mf444Decoder_(services.mf444Decoder ? std::move(services.mf444Decoder) : MF444Decoder::create()),
      presenter_(std::move(presenter)),
      metrics_(std::make_shared<VideoMetricsAccumulator>(mainExecutor().clock())),
      forwarder_(std::make_shared<VideoSessionEventForwarder>()) {
    std::weak_ptr<VideoMetricsAccumulator> metrics = metrics_;
    presenter_->setPresentedHandler([metrics](uint32_t, SessionGeneration) {
        if (auto strong = metrics.lock()) strong->recordPresented();
    });
}

VideoReceiverService::PacketHandler VideoSessionController::packetHandler() const {
    std::weak_ptr<VideoSessionEventForwarder> forwarder = forwarder_;
    return [forwarder, metrics = metrics_, decoder = decoder_, mf444Decoder = mf444Decoder_](
               VideoFrame frame, SessionGeneration generation) {
        metrics->recordReceived(frame);
        const bool isUltra = frame.header.flags == 1;
        const uint32_t frameID = frame.header.frameID;
        postToController(forwarder, [isUltra, frameID, generation](VideoSessionController& controller) {
            controller.handleReceivedCodec(isUltra, frameID, generation);
        });
        if (isUltra) {
            mf444Decoder->decode(std::move(frame), generation);
        } else {
            decoder->decode(std::move(frame), generation);
        }
    };
}

H264Decoder::FrameHandler VideoSessionController::decodedFrameHandler() const {
    std::weak_ptr<VideoSessionEventForwarder> forwarder = forwarder_;
    return [forwarder, metrics = metrics_, presenter = presenter_](const DecodedVideoFrame& frame) {
        const bool firstFrame = metrics->recordDecoded();
        presenter->present(frame);
        if (!firstFrame) return;
        const SessionGeneration generation = frame.generation;
        postToController(forwarder, [generation](VideoSessionController& controller) {
            controller.handleFirstDecodedFrame(generation);
        });
    };
}

void VideoSessionController::start(const std::string& peerIPAddress, const std::string& localIPAddress,
                                   uint16_t port, SessionGeneration generation) {
    stop(true, true);
    activeGeneration_ = generation;
    activePeerIPAddress_ = peerIPAddress;
    const double startUptime = now();
    sessionStartUptime_ = lastInitialHandshakeRetryUptime_ = lastPersistentRetryUptime_ = startUptime;
    lastObservedReceivedFrames_ = 0;
    lastLoggedStreamWidth_ = lastLoggedStreamHeight_ = lastLoggedDesktopWidth_ = lastLoggedDesktopHeight_ = 0;
    watchdogIssued_ = false;
    metrics_->reset();

    std::weak_ptr<VideoSessionEventForwarder> forwarder = forwarder_;
    auto frameHandler = decodedFrameHandler();
    decoder_->start(generation, frameHandler,
                    [forwarder](const VideoDecoderEvent& event, SessionGeneration eventGeneration) {
                        postToController(forwarder,
                                         [event, eventGeneration](VideoSessionController& controller) {
                                             controller.handleDecoderEvent(event, eventGeneration);
                                         });
                    });
    mf444Decoder_->start(generation, frameHandler);
    receiver_->start(
        VideoReceiverConfiguration{localIPAddress, peerIPAddress, port, generation}, packetHandler(),
        [forwarder](const VideoReceiverEvent& event, SessionGeneration eventGeneration) {
            postToController(forwarder, [event, eventGeneration](VideoSessionController& controller) {
                controller.handleReceiverEvent(event, eventGeneration);
            });
        });

    metricsTimer_.cancel();
    std::weak_ptr<VideoSessionController> weak = weak_from_this();
    metricsTimer_ = mainExecutor().postRepeating(metricsIntervalSeconds, [weak] {
        if (auto self = weak.lock()) self->tick();
    });

    setStatus(VideoState::waiting, ChannelState::connecting,
              "Waiting for video from " + peerLabel() + " on TCP " + std::to_string(port) + ".");
    logInfo(receiveTag, "pipeline start generation=" + text(generation) + " local=" + localIPAddress + ":" +
                            std::to_string(port) + " peer=" + peerIPAddress);
}

void VideoSessionController::stop(bool clearSurface, bool resetStatus) {
    metricsTimer_.cancel();
    metricsTimer_ = TimerHandle();
    receiver_->stop();
    decoder_->stop();
    mf444Decoder_->stop();
    activeGeneration_.reset();
    activePeerIPAddress_.reset();
    lastInitialHandshakeRetryUptime_ = lastPersistentRetryUptime_ = 0;
    lastObservedReceivedFrames_ = 0;
    lastLoggedStreamWidth_ = lastLoggedStreamHeight_ = lastLoggedDesktopWidth_ = lastLoggedDesktopHeight_ = 0;
    watchdogIssued_ = false;
    activeCodec_.reset();
    metrics_->reset();
    if (clearSurface) presenter_->clearSurface();
    if (resetStatus) {
        if (auto store = runtimeStore_.lock())
            store->set(&RuntimeSnapshot::videoMetrics, VideoMetricsSnapshot{});
    }
}

bool VideoSessionController::isCurrent(SessionGeneration generation) const {
    if (!activeGeneration_ || !(*activeGeneration_ == generation)) return false;
    auto store = runtimeStore_.lock();
    return store && store->snapshot().generation == generation;
}

std::string VideoSessionController::peerLabel() const {
    const auto store = runtimeStore_.lock();
    return store ? store->snapshot().peer.label() : PeerSnapshot{}.label();
}

void VideoSessionController::setStatus(VideoState videoState, ChannelState channelState,
                                       const std::string& message) {
    auto store = runtimeStore_.lock();
    if (!store) return;
    NetworkSnapshot network = store->snapshot().network;
    network.video = channelState;
    store->apply(RuntimeUpdate::network(std::move(network)));
    store->set(&RuntimeSnapshot::video, videoState);
    store->apply(RuntimeUpdate::message(message));
}

void VideoSessionController::handleFirstDecodedFrame(SessionGeneration generation) {
    if (!isCurrent(generation)) return;
    watchdogIssued_ = false;
    if (sessionController_.handleFirstVideoFrame) sessionController_.handleFirstVideoFrame(generation);
    setStatus(VideoState::receiving, ChannelState::connected, "Connected.");
}

void VideoSessionController::handleReceivedCodec(bool isUltra, uint32_t frameID,
                                                 SessionGeneration generation) {
    if (!isCurrent(generation)) return;
    const VideoCodecMode codec = isUltra ? VideoCodecMode::mjpeg444FourTile : VideoCodecMode::h264;
    if (activeCodec_ != codec) {
        const std::string previous = activeCodec_ ? logName(*activeCodec_) : "NONE";
        logInfo("VIDEO][QUALITY][CLIENT",
                "codec switch " + previous + " -> " + logName(codec) + " frame=" + std::to_string(frameID));
        activeCodec_ = codec;
    }
    if (sessionController_.handleReceivedVideoCodec) {
        sessionController_.handleReceivedVideoCodec(codec, frameID, generation);
    }
}

void VideoSessionController::handleReceiverEvent(const VideoReceiverEvent& event,
                                                 SessionGeneration generation) {
    if (!isCurrent(generation)) return;
    const std::string g = text(generation);
    using Kind = VideoReceiverEvent::Kind;
    switch (event.kind) {
        case Kind::listening:
            logInfo(receiveTag,
                    "listening generation=" + g + " local=" + event.text + ":" + std::to_string(event.port));
            break;
        case Kind::accepted:
            setStatus(VideoState::waiting, ChannelState::connecting,
                      "Video sender of " + peerLabel() + " connected: " + event.text);
            logInfo(receiveTag, "accepted generation=" + g + " peer=" + event.text);
            break;
        case Kind::rejectedPeer:
            logMessage(
                "WARN", receiveTag,
                "rejected unexpected peer=" + event.text + " expected=" + activePeerIPAddress_.value_or("-"));
            break;
        case Kind::error:
            setStatus(VideoState::error, ChannelState::error, event.text);
            logMessage("ERROR", receiveTag, "generation=" + g + " " + event.text);
            break;
        case Kind::peerClosed:
            setStatus(VideoState::waiting, ChannelState::connecting,
                      "Video sender disconnected; waiting for reconnect.");
            logMessage("WARN", receiveTag, "peer closed generation=" + g);
            break;
        case Kind::stopped:
            logInfo(receiveTag, "stopped generation=" + g);
            break;
    }
}

void VideoSessionController::handleDecoderEvent(const VideoDecoderEvent& event,
                                                SessionGeneration generation) {
    if (!isCurrent(generation)) return;
    const std::string g = text(generation);
    using Kind = VideoDecoderEvent::Kind;
    switch (event.kind) {
        case Kind::configured:
            logInfo(decodeTag, "configured generation=" + g + " size=" + std::to_string(event.width) + "x" +
                                   std::to_string(event.height));
            break;
        case Kind::error:
            if (auto store = runtimeStore_.lock()) store->apply(RuntimeUpdate::message(event.message));
            logMessage("ERROR", decodeTag, "generation=" + g + " " + event.message);
            break;
        case Kind::waitingForParameterSets:
            logInfo(decodeTag, "waiting SPS/PPS generation=" + g);
            break;
        case Kind::formatChanged:
            logInfo(decodeTag, "SPS/PPS changed; decoder rebuild generation=" + g);
            break;
        case Kind::waitingForIDR:
            break;
    }
}

void VideoSessionController::tick() {
    if (!activeGeneration_) return;
    const SessionGeneration generation = *activeGeneration_;
    if (!isCurrent(generation)) return;
    auto store = runtimeStore_.lock();
    const VideoMetricsSample sample = metrics_->takeSample();
    store->mutate([&sample](RuntimeSnapshot& snapshot) {
        auto& metrics = snapshot.videoMetrics;
        metrics.receivedFrames = sample.totalReceived;
        metrics.decodedFrames = sample.totalDecoded;
        metrics.presentedFrames = sample.totalPresented;
        metrics.receiveFPS = sample.receiveFPS;
        metrics.decodeFPS = sample.decodeFPS;
        metrics.renderFPS = sample.renderFPS;
        metrics.receiveMbps = sample.receiveMbps;
        metrics.streamWidth = sample.streamWidth;
        metrics.streamHeight = sample.streamHeight;
        metrics.desktopWidth = sample.desktopWidth;
        metrics.desktopHeight = sample.desktopHeight;
    });
    logResolution(sample, generation);
    if (store->snapshot().role != SessionRole::controller) return;
    watchdog(sample, generation);
}

void VideoSessionController::logResolution(const VideoMetricsSample& sample, SessionGeneration generation) {
    const int64_t streamWidth = sample.streamWidth;
    const int64_t streamHeight = sample.streamHeight;
    if (streamWidth < 1 || streamHeight < 1) return;
    const int64_t remoteWidth = sample.desktopWidth < 1 ? streamWidth : sample.desktopWidth;
    const int64_t remoteHeight = sample.desktopHeight < 1 ? streamHeight : sample.desktopHeight;
    if (streamWidth == lastLoggedStreamWidth_ && streamHeight == lastLoggedStreamHeight_ &&
        remoteWidth == lastLoggedDesktopWidth_ && remoteHeight == lastLoggedDesktopHeight_) {
        return;
    }
    lastLoggedStreamWidth_ = streamWidth;
    lastLoggedStreamHeight_ = streamHeight;
    lastLoggedDesktopWidth_ = remoteWidth;
    lastLoggedDesktopHeight_ = remoteHeight;
    const bool nativeMatch = streamWidth == remoteWidth && streamHeight == remoteHeight;
    logInfo("VIDEO][RESOLUTION",
            "generation=" + text(generation) + " remote_res=" + std::to_string(remoteWidth) + "x" +
                std::to_string(remoteHeight) + " stream_res=" + std::to_string(streamWidth) + "x" +
                std::to_string(streamHeight) + " native_match=" + (nativeMatch ? "1" : "0"));
}

void VideoSessionController::watchdog(const VideoMetricsSample& sample, SessionGeneration generation) {
    const double current = now();
    if (sample.totalReceived > lastObservedReceivedFrames_) {
        lastObservedReceivedFrames_ = sample.totalReceived;
        watchdogIssued_ = false;
    } else if (sample.totalReceived == 0) {
        if (current - lastInitialHandshakeRetryUptime_ >= initialHandshakeRetrySeconds) {
            lastInitialHandshakeRetryUptime_ = current;
            if (sessionController_.retryVideoControlRequest) {
                sessionController_.retryVideoControlRequest(generation, "waiting first video frame");
            }
            logInfo(watchdogTag, "initial handshake retry generation=" + text(generation) +
                                     " waited_ms=" + wholeMilliseconds(current - sessionStartUptime_));
        }
        return;
    }
    if (!sample.lastReceiveUptime) return;
    const double silence = current - *sample.lastReceiveUptime;
    if (silence >= outageSilenceSeconds && !watchdogIssued_) {
        watchdogIssued_ = true;
        lastPersistentRetryUptime_ = current;
        metrics_->setDecodedTransitionPending();
        if (auto store = runtimeStore_.lock()) {
            store->apply(RuntimeUpdate::session(SessionState::reconnecting, SessionRole::controller));
        }
        setStatus(VideoState::waiting, ChannelState::connecting,
                  "Remote video timeout; requesting reconnect.");
        logMessage("WARN", watchdogTag,
                   "timeout generation=" + text(generation) + " silence_ms=" + wholeMilliseconds(silence));
        if (sessionController_.requestVideoReconnect) {
            sessionController_.requestVideoReconnect(generation, "2-second video timeout");
        }
    } else if (silence >= persistentOutageSilenceSeconds &&
               current - lastPersistentRetryUptime_ >= persistentRetrySeconds) {
        lastPersistentRetryUptime_ = current;
        if (sessionController_.retryVideoControlRequest) {
            sessionController_.retryVideoControlRequest(generation, "persistent video outage");
        }
    }
}

}  // namespace kavro
