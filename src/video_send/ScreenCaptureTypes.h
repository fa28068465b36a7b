// What every screen source of the controlled side takes and reports: the
// configuration of one start, its events (each delivered with the generation
// it belongs to), the rule that fits a display into the size limits, and the
// interface through which the controlled video controller drives a source.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "model/SessionState.h"
#include "model/VideoFrames.h"

namespace kavro {

struct ScreenCaptureConfiguration {
    int64_t requestedWidth = 0;  // below 1: no limit
    int64_t requestedHeight = 0;
    int64_t fps = 30;
    bool initiallyHidden = false;
    uint64_t viewSequence = 0;
    SessionGeneration generation;
    VideoCodecMode codec = VideoCodecMode::h264;

    bool operator==(const ScreenCaptureConfiguration&) const = default;
};

struct ScreenCaptureEvent {
    enum class Kind { prepared, hdrDetected, error, started, stopped };
    Kind kind = Kind::stopped;
    int64_t streamWidth = 0;  // prepared only
    int64_t streamHeight = 0;
    int64_t desktopWidth = 0;
    int64_t desktopHeight = 0;
    std::string message;  // hdrDetected, error

    static ScreenCaptureEvent prepared(int64_t streamWidth, int64_t streamHeight, int64_t desktopWidth,
                                       int64_t desktopHeight) {
        return {Kind::prepared, streamWidth, streamHeight, desktopWidth, desktopHeight, {}};
    }
    static ScreenCaptureEvent hdrDetected(std::string detail) {
        return {Kind::hdrDetected, 0, 0, 0, 0, std::move(detail)};
    }
    static ScreenCaptureEvent error(std::string message) {
        return {Kind::error, 0, 0, 0, 0, std::move(message)};
    }
    static ScreenCaptureEvent started() { return {Kind::started, 0, 0, 0, 0, {}}; }
    static ScreenCaptureEvent stopped() { return {Kind::stopped, 0, 0, 0, 0, {}}; }
    bool operator==(const ScreenCaptureEvent&) const = default;
};

struct CaptureSize {
    int64_t width = 0;
    int64_t height = 0;
    bool operator==(const CaptureSize&) const = default;
};

// Even sides, at least 2, scaled uniformly into the limits and never enlarged;
// a limit of 0 or below leaves its axis free.
CaptureSize fittedCaptureSize(int64_t sourceWidth, int64_t sourceHeight, int64_t limitWidth,
                              int64_t limitHeight);
// Buffers the capture may have out at once: 3 below six million pixels, else 2.
int64_t captureQueueDepth(int64_t width, int64_t height);

// A screen source as the controlled video controller drives it (main thread).
// Frames and events arrive on the source's own queues.
class ScreenCaptureSource {
  public:
    using FrameHandler = std::function<void(const CapturedScreenFrame&)>;
    using EventHandler = std::function<void(const ScreenCaptureEvent&, SessionGeneration)>;

    virtual ~ScreenCaptureSource() = default;
    virtual void start(ScreenCaptureConfiguration configuration, FrameHandler frameHandler,
                       EventHandler eventHandler) = 0;
    virtual void stop() = 0;
    virtual void updateVisibility(bool hidden, uint64_t viewSequence, SessionGeneration generation) = 0;
};

}  // namespace kavro
