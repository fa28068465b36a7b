// The operations of the encoders and the sender that the controlled video
// controller drives, as interfaces so the controller can be exercised with
// recording fakes. H264Encoder, MF444Encoder and VideoSenderService are the
// real ones; their headers state threads and delivery.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "model/VideoFrames.h"

namespace kavro {

struct VideoEncoderConfiguration;
struct VideoEncoderEvent;
struct EncodedH264Frame;
struct EncodedMF444Frame;
struct VideoSenderConfiguration;
struct VideoSenderEvent;
struct VideoSendResult;

class H264FrameEncoder {
  public:
    using FrameHandler = std::function<void(const EncodedH264Frame&)>;
    using EventHandler = std::function<void(const VideoEncoderEvent&, SessionGeneration)>;

    virtual ~H264FrameEncoder() = default;
    virtual void configure(VideoEncoderConfiguration configuration, FrameHandler frameHandler,
                           EventHandler eventHandler) = 0;
    virtual void submit(CapturedScreenFrame frame) = 0;
    virtual void requestKeyFrame() = 0;
    virtual void stop() = 0;
};

class FourTileFrameEncoder {
  public:
    using FrameHandler = std::function<void(const EncodedMF444Frame&)>;

    virtual ~FourTileFrameEncoder() = default;
    virtual void configure(SessionGeneration generation, FrameHandler frameHandler) = 0;
    virtual void submit(CapturedScreenFrame frame) = 0;
    virtual void stop() = 0;
};

class VideoFrameSender {
  public:
    using EventHandler = std::function<void(const VideoSenderEvent&, SessionGeneration)>;

    virtual ~VideoFrameSender() = default;
    virtual void start(VideoSenderConfiguration configuration, EventHandler eventHandler) = 0;
    virtual void stop() = 0;
    // Both return when the frame is written or refused.
    virtual VideoSendResult send(const EncodedH264Frame& frame, int64_t desktopWidth,
                                 int64_t desktopHeight) = 0;
    virtual VideoSendResult send(const EncodedMF444Frame& frame) = 0;
    virtual std::string diagnosticSummary() = 0;
};

}  // namespace kavro
