// The path the capture benches measure: the screen capture service's capture of
// the whole screen (30 frames a second, generation 1) into an H.264 encoder of
// the same size. Each captured frame goes to `admit`, which says whether it is
// submitted; `encoded` hears every encoded frame on the encoder's queue.
#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "platform/PlatformServices.h"
#include "video_send/H264Encoder.h"
#include "video_send/ScreenCaptureService.h"

namespace kavro::bench {

class CaptureIntoEncoder {
  public:
    CaptureIntoEncoder(const platform::PlatformServices& platform, int64_t width, int64_t height,
                       int64_t bitrate, std::function<bool(const CapturedScreenFrame&)> admit,
                       std::function<void(const EncodedH264Frame&)> encoded)
        : encoder_(H264Encoder::create({nullptr, platform.h264Compression, nullptr})),
          service_(
              ScreenCaptureService::create(platform.screenCapture, platform.screenLock, platform.displays)) {
        encoder_->configure(
            {width, height, 30, bitrate, width, height, pixelFormat420f, SessionGeneration(1)},
            std::move(encoded), [](const VideoEncoderEvent&, SessionGeneration) {});
        ScreenCaptureConfiguration configuration;
        configuration.requestedWidth = width;
        configuration.requestedHeight = height;
        configuration.fps = 30;
        configuration.generation = SessionGeneration(1);
        service_->start(
            configuration,
            [encoder = encoder_, admit = std::move(admit)](const CapturedScreenFrame& frame) {
                if (admit(frame)) encoder->submit(frame);
            },
            [](const ScreenCaptureEvent&, SessionGeneration) {});
    }
    ~CaptureIntoEncoder() { stop(); }
    CaptureIntoEncoder(const CaptureIntoEncoder&) = delete;
    CaptureIntoEncoder& operator=(const CaptureIntoEncoder&) = delete;

    void stop() {
        if (std::exchange(stopped_, true)) return;
        service_->stop();
        encoder_->stop();
    }

  private:
    std::shared_ptr<H264Encoder> encoder_;
    std::shared_ptr<ScreenCaptureService> service_;
    bool stopped_ = false;
};

}  // namespace kavro::bench
