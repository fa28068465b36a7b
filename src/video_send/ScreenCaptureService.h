// The preferred screen source of the controlled side: a live capture stream
// of the main display (platform/ScreenCapture.h) whose accepted samples become
// CapturedScreenFrame values for the frame handler, with progress and failures
// as events. One per process, started once per session generation; a start
// always stops the previous stream first.
//
// start/stop/updateVisibility take the lock and return; the stream is built,
// reconfigured and stopped by tasks on a background executor. Samples arrive
// on "com.kavro.capture.samples"; a 100 ms timer on "com.kavro.capture.heartbeat"
// repeats the last H.264 frame after 1 s without one and, while the screen is
// locked, hands out screenshots instead of the stream (at most 10 a second),
// rebuilding the stream after the unlock. Frames carry no copy: the stream's
// buffer is handed out as it is, with the regions the stream says changed
// since the frame before (none for heartbeats, screenshots, a new stream, or
// after a picture that was not handed on). Handlers are called outside the lock.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/Clock.h"
#include "base/Executor.h"
#include "platform/Displays.h"
#include "platform/ScreenCapture.h"
#include "platform/ScreenLock.h"
#include "video_send/ScreenCaptureTypes.h"

namespace kavro {

class ScreenCaptureService final : public ScreenCaptureSource,
                                   public std::enable_shared_from_this<ScreenCaptureService> {
  public:
    struct Options {
        std::shared_ptr<Executor> sampleQueue;           // default: "com.kavro.capture.samples"
        std::shared_ptr<Executor> heartbeatQueue;        // default: "com.kavro.capture.heartbeat"
        std::shared_ptr<Executor> taskQueue;             // stream builds, stops, cadence, screenshots
        const Clock* clock = nullptr;                    // default: the system clock
        std::function<bool()> isLoginWindowProcessRole;  // default: the process role
    };

    // Streams and screenshots come from `screenCapture`; `screenLock` switches to screenshots while
    // locked; `displays` gives the main display and its point size.
    static std::shared_ptr<ScreenCaptureService> create(
        std::shared_ptr<platform::ScreenCaptureBackend> screenCapture,
        std::shared_ptr<const platform::ScreenLockState> screenLock,
        std::shared_ptr<const platform::DisplayServices> displays) {
        return create(std::move(screenCapture), std::move(screenLock), std::move(displays), Options());
    }
    static std::shared_ptr<ScreenCaptureService> create(
        std::shared_ptr<platform::ScreenCaptureBackend> screenCapture,
        std::shared_ptr<const platform::ScreenLockState> screenLock,
        std::shared_ptr<const platform::DisplayServices> displays, Options options);
    ~ScreenCaptureService() override;

    void start(ScreenCaptureConfiguration configuration, FrameHandler frameHandler,
               EventHandler eventHandler) override;
    void stop() override;
    void updateVisibility(bool hidden, uint64_t viewSequence, SessionGeneration generation) override;

    static platform::CaptureStreamConfiguration makeStreamConfiguration(int64_t width, int64_t height,
                                                                        int64_t fps, int64_t queueDepth,
                                                                        VideoCodecMode codec);

  private:
    ScreenCaptureService(std::shared_ptr<platform::ScreenCaptureBackend> screenCapture,
                         std::shared_ptr<const platform::ScreenLockState> screenLock,
                         std::shared_ptr<const platform::DisplayServices> displays, Options options);
    double now() const { return clock_->uptime(); }
    bool isCurrentLocked(SessionGeneration generation) const;
    bool isScreenLocked() const { return lockState_->isScreenLocked(); }

    // The stream build: each ending (built, failed, stale) calls `done` once.
    void buildStream(ScreenCaptureConfiguration configuration, int waits, std::function<void()> done);
    void finishBuild(const ScreenCaptureConfiguration& configuration, const platform::CaptureDisplay& display,
                     std::function<void()> done);
    void applyCadence(const std::shared_ptr<platform::CaptureStream>& stream, int64_t width, int64_t height,
                      int64_t targetFPS, int64_t sourceFPS, int64_t queueDepth, bool hidden,
                      uint64_t viewSequence, SessionGeneration generation);
    void emit(const ScreenCaptureEvent& event, SessionGeneration generation);

    void handleSample(uint64_t streamToken, const platform::CaptureSample& sample);
    void handleStreamStop(uint64_t streamToken, const std::string& error);
    void armHeartbeatTimer(SessionGeneration generation);
    void heartbeatTick(SessionGeneration generation);
    bool lockScreenTick(SessionGeneration generation);
    void captureLockScreenshot(SessionGeneration generation, int64_t width, int64_t height,
                               int64_t desktopWidth, int64_t desktopHeight, uint64_t sequence);
    void forwardLockScreenshot(PixelBufferRef buffer, SessionGeneration generation, int64_t width,
                               int64_t height, int64_t desktopWidth, int64_t desktopHeight, uint64_t sequence,
                               const std::string& backend);
    void restartStreamAfterUnlock(SessionGeneration generation, uint64_t serial);
    void resetStatisticsWindowLocked();
    std::string statisticsLineLocked(SessionGeneration generation, const char* mode) const;

    const std::shared_ptr<Executor> sampleQueue_;
    const std::shared_ptr<Executor> heartbeatQueue_;
    const std::shared_ptr<Executor> taskQueue_;
    const Clock* clock_;
    const std::shared_ptr<platform::ScreenCaptureBackend> backend_;
    const std::shared_ptr<const platform::ScreenLockState> lockState_;
    const std::shared_ptr<const platform::DisplayServices> displays_;
    const std::function<bool()> isLoginWindowProcessRole_;

    mutable std::mutex lock_;
    std::shared_ptr<platform::CaptureStream> stream_;
    uint64_t streamToken_ = 0;      // of the installed stream; 0 for none
    uint64_t lastStreamToken_ = 0;  // tokens handed to built streams
    std::optional<TimerHandle> heartbeatTimer_;
    std::optional<CapturedScreenFrame> latestFrame_;
    std::optional<SessionGeneration> activeGeneration_;
    FrameHandler frameHandler_;
    EventHandler eventHandler_;
    int64_t configuredWidth_ = 0;
    int64_t configuredHeight_ = 0;
    int64_t desktopWidth_ = 0;
    int64_t desktopHeight_ = 0;
    int64_t configuredFPS_ = 30;
    int64_t targetOutputFPS_ = 30;
    int64_t sourceRequestFPS_ = 30;
    VideoCodecMode configuredCodec_ = VideoCodecMode::h264;
    bool controllerHidden_ = false;
    uint64_t visibilitySequence_ = 0;
    uint64_t sourceFramesSinceLog_ = 0;
    uint64_t forwardedFramesSinceLog_ = 0;
    uint64_t skippedStatusFramesSinceLog_ = 0;
    double maximumSourceGapMilliseconds_ = 0;
    double lastSourceFrameUptime_ = 0;
    double captureLogStart_ = 0;
    bool firstPixelBufferLogged_ = false;
    bool hdrNotificationSent_ = false;
    bool hasForwardedSourceFrame_ = false;
    // The last picture of the installed stream was handed on, so the next one's changed regions hold.
    bool changesContinue_ = false;
    uint64_t heartbeatFramesSinceLog_ = 0;
    double lastForwardedFrameUptime_ = 0;
    bool stopping_ = false;
    bool lastLockState_ = false;
    double lastLockedSnapshotUptime_ = 0;
    uint64_t lockSnapshotFramesSinceLog_ = 0;
    bool lockScreenshotInFlight_ = false;
    uint64_t lockScreenshotSequence_ = 0;
    bool hasForwardedLockedScreenshot_ = false;
    std::optional<ScreenCaptureConfiguration> activeConfiguration_;
    bool unlockRecoveryInFlight_ = false;
    uint64_t unlockRecoverySerial_ = 0;
};

}  // namespace kavro
