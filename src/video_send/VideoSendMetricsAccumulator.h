// Counts what the controlled side captured, encoded and sent for the active
// session generation and turns each interval into rates. One per process,
// owned by the controlled video controller; every operation may be called from
// any thread and is atomic with respect to the others.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>

#include "base/Clock.h"
#include "model/VideoFrames.h"
#include "video_send/H264Encoder.h"
#include "video_send/MF444Encoder.h"

namespace kavro {

struct VideoSendMetricsInterval {
    uint64_t capturedFrames = 0;
    uint64_t encodedFrames = 0;
    uint64_t sentFrames = 0;
    double captureFPS = 0;
    double encodeFPS = 0;
    double sendFPS = 0;
    double transmitMbps = 0;
    int64_t streamWidth = 0;
    int64_t streamHeight = 0;
    int64_t desktopWidth = 0;
    int64_t desktopHeight = 0;

    bool operator==(const VideoSendMetricsInterval&) const = default;
};

class VideoSendMetricsAccumulator {
  public:
    explicit VideoSendMetricsAccumulator(const Clock& clock = systemClock());

    void reset(std::optional<SessionGeneration> generation);
    void recordCaptured(const CapturedScreenFrame& frame);
    void recordEncoded(const EncodedH264Frame& frame);
    void recordEncoded(const EncodedMF444Frame& frame);
    void recordSent(SessionGeneration generation, int64_t bytes);
    VideoSendMetricsInterval takeInterval();

  private:
    bool countsLocked(SessionGeneration generation) const {
        return activeGeneration_ && *activeGeneration_ == generation;
    }

    void setSizesLocked(int64_t streamWidth, int64_t streamHeight, int64_t desktopWidth,
                        int64_t desktopHeight) {
        streamWidth_ = streamWidth;
        streamHeight_ = streamHeight;
        desktopWidth_ = desktopWidth;
        desktopHeight_ = desktopHeight;
    }

    const Clock& clock_;
    std::mutex lock_;
    std::optional<SessionGeneration> activeGeneration_;
    uint64_t totalCaptured_ = 0;
    uint64_t totalEncoded_ = 0;
    uint64_t totalSent_ = 0;
    uint64_t intervalCaptured_ = 0;
    uint64_t intervalEncoded_ = 0;
    uint64_t intervalSent_ = 0;
    uint64_t intervalBytes_ = 0;
    double intervalStart_ = 0;
    int64_t streamWidth_ = 0;
    int64_t streamHeight_ = 0;
    int64_t desktopWidth_ = 0;
    int64_t desktopHeight_ = 0;
};

}  // namespace kavro
