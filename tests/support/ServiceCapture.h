// A capture of the screen capture service as the capture tests start it: at a
// requested size, 30 frames a second, as H.264's NV12, for one generation, its
// frames and (where wanted) its events gathered in inboxes.
#pragma once

#include "support/Inbox.h"
#include "video_send/ScreenCaptureService.h"

namespace kavro::test {

inline void startServiceCapture(ScreenCaptureService& service, int64_t width, int64_t height,
                                SessionGeneration generation, Inbox<CapturedScreenFrame>& frames,
                                Inbox<ScreenCaptureEvent>* events = nullptr) {
    ScreenCaptureConfiguration configuration;
    configuration.requestedWidth = width;
    configuration.requestedHeight = height;
    configuration.fps = 30;
    configuration.generation = generation;
    configuration.codec = VideoCodecMode::h264;
    service.start(
        configuration, [&frames](const CapturedScreenFrame& frame) { frames.push(frame); },
        [events](const ScreenCaptureEvent& event, SessionGeneration) {
            if (events) events->push(event);
        });
}

}  // namespace kavro::test
