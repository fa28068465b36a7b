#include "video_receive/VideoMetricsAccumulator.h"

#include <algorithm>
#include <utility>

namespace kavro {

VideoMetricsAccumulator::VideoMetricsAccumulator(const Clock& clock) : clock_(clock) {
    resetLocked();
}

void VideoMetricsAccumulator::reset() {
    std::lock_guard lock(lock_);
    resetLocked();
}

void VideoMetricsAccumulator::resetLocked() {
    totalReceived_ = totalDecoded_ = totalPresented_ = 0;
    intervalReceived_ = intervalDecoded_ = intervalPresented_ = intervalBytes_ = 0;
    intervalStart_ = clock_.uptime();
    lastReceiveUptime_.reset();
    streamWidth_ = streamHeight_ = desktopWidth_ = desktopHeight_ = 0;
    decodedTransitionPending_ = true;
}

void VideoMetricsAccumulator::recordReceived(const VideoFrame& frame) {
    const double now = clock_.uptime();
    std::lock_guard lock(lock_);
    ++totalReceived_;
    ++intervalReceived_;
    intervalBytes_ += frame.payload.size() + packetHeaderBytes;
    lastReceiveUptime_ = now;
    streamWidth_ = frame.header.videoWidth;
    streamHeight_ = frame.header.videoHeight;
    desktopWidth_ = frame.header.desktopWidth;
    desktopHeight_ = frame.header.desktopHeight;
}

bool VideoMetricsAccumulator::recordDecoded() {
    std::lock_guard lock(lock_);
    ++totalDecoded_;
    ++intervalDecoded_;
    return std::exchange(decodedTransitionPending_, false);
}

void VideoMetricsAccumulator::recordPresented() {
    std::lock_guard lock(lock_);
    ++totalPresented_;
    ++intervalPresented_;
}

void VideoMetricsAccumulator::setDecodedTransitionPending() {
    std::lock_guard lock(lock_);
    decodedTransitionPending_ = true;
}

VideoMetricsSample VideoMetricsAccumulator::takeSample() {
    const double now = clock_.uptime();
    std::lock_guard lock(lock_);
    const double elapsed = std::max(now - intervalStart_, minimumIntervalSeconds);
    VideoMetricsSample sample;
    sample.totalReceived = totalReceived_;
    sample.totalDecoded = totalDecoded_;
    sample.totalPresented = totalPresented_;
    sample.receiveFPS = static_cast<double>(intervalReceived_) / elapsed;
    sample.decodeFPS = static_cast<double>(intervalDecoded_) / elapsed;
    sample.renderFPS = static_cast<double>(intervalPresented_) / elapsed;
    sample.receiveMbps = static_cast<double>(intervalBytes_) * 8.0 / 1000000.0 / elapsed;
    sample.streamWidth = streamWidth_;
    sample.streamHeight = streamHeight_;
    sample.desktopWidth = desktopWidth_;
    sample.desktopHeight = desktopHeight_;
    sample.lastReceiveUptime = lastReceiveUptime_;
    intervalReceived_ = intervalDecoded_ = intervalPresented_ = intervalBytes_ = 0;
    intervalStart_ = now;
    return sample;
}

}  // namespace kavro
