// Counts of received, decoded and presented video frames and received bytes,
// the latest stream and desktop sizes and the time of the last received
// packet, turned into rates at each sample. One per video receive session;
// updated from the receiver, decoder and render queues and the main thread,
// every operation under one lock. Also carries the flag that makes the next
// decoded frame report as a first frame.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>

#include "base/Clock.h"
#include "wire/VideoPacketHeader.h"

namespace kavro {

struct VideoMetricsSample {
    uint64_t totalReceived = 0;
    uint64_t totalDecoded = 0;
    uint64_t totalPresented = 0;
    double receiveFPS = 0;
    double decodeFPS = 0;
    double renderFPS = 0;
    double receiveMbps = 0;
    int64_t streamWidth = 0;
    int64_t streamHeight = 0;
    int64_t desktopWidth = 0;
    int64_t desktopHeight = 0;
    std::optional<double> lastReceiveUptime;

    bool operator==(const VideoMetricsSample&) const = default;
};

class VideoMetricsAccumulator {
  public:
    // Every packet counts its 60-byte header too.
    static constexpr uint64_t packetHeaderBytes = VideoPacketHeader::headerLength;
    static constexpr double minimumIntervalSeconds = 0.001;

    explicit VideoMetricsAccumulator(const Clock& clock = systemClock());

    void reset();
    void recordReceived(const VideoFrame& frame);
    // Returns whether this decoded frame is to be reported as a first frame, and clears that.
    bool recordDecoded();
    void recordPresented();
    void setDecodedTransitionPending();
    // Rates over the interval since the previous sample; starts a new interval.
    VideoMetricsSample takeSample();

  private:
    void resetLocked();

    const Clock& clock_;
    std::mutex lock_;
    uint64_t totalReceived_ = 0;
    uint64_t totalDecoded_ = 0;
    uint64_t totalPresented_ = 0;
    uint64_t intervalReceived_ = 0;
    uint64_t intervalDecoded_ = 0;
    uint64_t intervalPresented_ = 0;
    uint64_t intervalBytes_ = 0;
    double intervalStart_ = 0;
    std::optional<double> lastReceiveUptime_;
    int64_t streamWidth_ = 0;
    int64_t streamHeight_ = 0;
    int64_t desktopWidth_ = 0;
    int64_t desktopHeight_ = 0;
    bool decodedTransitionPending_ = true;
};

}  // namespace kavro
