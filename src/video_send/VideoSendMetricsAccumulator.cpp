#include "video_send/VideoSendMetricsAccumulator.h"

#include <algorithm>

namespace kavro {

VideoSendMetricsAccumulator::VideoSendMetricsAccumulator(const Clock& clock)
    : clock_(clock), intervalStart_(clock.uptime()) {}

void VideoSendMetricsAccumulator::reset(std::optional<SessionGeneration> generation) {
    std::lock_guard lock(lock_);
    activeGeneration_ = generation;
    totalCaptured_ = totalEncoded_ = totalSent_ = 0;
    intervalCaptured_ = intervalEncoded_ = intervalSent_ = intervalBytes_ = 0;
    streamWidth_ = streamHeight_ = desktopWidth_ = desktopHeight_ = 0;
    intervalStart_ = clock_.uptime();
}

void VideoSendMetricsAccumulator::recordCaptured(const CapturedScreenFrame& frame) {
    std::lock_guard lock(lock_);
    if (!countsLocked(frame.generation)) return;
    ++totalCaptured_;
    ++intervalCaptured_;
    setSizesLocked(frame.streamWidth, frame.streamHeight, frame.desktopWidth, frame.desktopHeight);
}

void VideoSendMetricsAccumulator::recordEncoded(const EncodedH264Frame& frame) {
    std::lock_guard lock(lock_);
    if (!countsLocked(frame.generation)) return;
    ++totalEncoded_;
    ++intervalEncoded_;
    setSizesLocked(frame.width, frame.height, desktopWidth_, desktopHeight_);
}

void VideoSendMetricsAccumulator::recordEncoded(const EncodedMF444Frame& frame) {
    std::lock_guard lock(lock_);
    if (!countsLocked(frame.generation)) return;
    ++totalEncoded_;
    ++intervalEncoded_;
    setSizesLocked(frame.width, frame.height, frame.desktopWidth, frame.desktopHeight);
}

void VideoSendMetricsAccumulator::recordSent(SessionGeneration generation, int64_t bytes) {
    std::lock_guard lock(lock_);
    if (!countsLocked(generation)) return;
    ++totalSent_;
    ++intervalSent_;
    if (bytes > 0) intervalBytes_ += static_cast<uint64_t>(bytes);
}

VideoSendMetricsInterval VideoSendMetricsAccumulator::takeInterval() {
    std::lock_guard lock(lock_);
    const double now = clock_.uptime();
    const double elapsed = std::max(now - intervalStart_, 0.001);
    VideoSendMetricsInterval interval;
    interval.capturedFrames = totalCaptured_;
    interval.encodedFrames = totalEncoded_;
    interval.sentFrames = totalSent_;
    interval.captureFPS = static_cast<double>(intervalCaptured_) / elapsed;
    interval.encodeFPS = static_cast<double>(intervalEncoded_) / elapsed;
    interval.sendFPS = static_cast<double>(intervalSent_) / elapsed;
    interval.transmitMbps = static_cast<double>(intervalBytes_) * 8 / 1000000.0 / elapsed;
    interval.streamWidth = streamWidth_;
    interval.streamHeight = streamHeight_;
    interval.desktopWidth = desktopWidth_;
    interval.desktopHeight = desktopHeight_;
    intervalCaptured_ = intervalEncoded_ = intervalSent_ = intervalBytes_ = 0;
    intervalStart_ = now;
    return interval;
}

}  // namespace kavro
