// The controller's H.264 decoder: each received packet's Annex B access unit
// is split, the last SPS/PPS are cached and a decompression session is built
// from them (rebuilt when they change); pictures are dropped until an IDR
// after every (re)build or failure. A stream whose pictures are larger than a
// controller asks for is refused (one error) before any picture buffer exists,
// until parameter sets of another stream arrive. One per process, owned by the video
// receive session and started per session generation. All work runs in call
// order on the serial queue "com.kavro.video.decoder"; decode/start/stop
// return at once. Decoded pictures go to the frame handler (on the engine's
// output thread), progress and failures to the event handler, both tagged
// with the generation and never called with the state lock held.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/Executor.h"
#include "model/Bytes.h"
#include "model/VideoFrames.h"
#include "platform/H264Decompression.h"
#include "video_receive/H264AnnexB.h"
#include "wire/VideoPacketHeader.h"

namespace kavro {

struct VideoDecoderEvent {
    enum class Kind { configured, error, waitingForParameterSets, formatChanged, waitingForIDR };
    Kind kind = Kind::error;
    int32_t width = 0;  // configured only
    int32_t height = 0;
    std::string message;  // error only

    static VideoDecoderEvent configured(int32_t width, int32_t height) {
        return {Kind::configured, width, height, {}};
    }
    static VideoDecoderEvent error(std::string message) { return {Kind::error, 0, 0, std::move(message)}; }
    static VideoDecoderEvent waitingForParameterSets() { return {Kind::waitingForParameterSets, 0, 0, {}}; }
    static VideoDecoderEvent formatChanged() { return {Kind::formatChanged, 0, 0, {}}; }
    static VideoDecoderEvent waitingForIDR() { return {Kind::waitingForIDR, 0, 0, {}}; }

    bool operator==(const VideoDecoderEvent&) const = default;
};

class H264Decoder : public std::enable_shared_from_this<H264Decoder> {
  public:
    using FrameHandler = std::function<void(const DecodedVideoFrame&)>;
    using EventHandler = std::function<void(const VideoDecoderEvent&, SessionGeneration)>;

    struct Options {
        std::shared_ptr<Executor> queue;                              // default: its own serial queue
        std::shared_ptr<platform::H264DecompressionFactory> factory;  // the engine; required
    };

    static std::shared_ptr<H264Decoder> create(Options options);
    ~H264Decoder();

    void start(SessionGeneration generation, FrameHandler frameHandler, EventHandler eventHandler);
    // Outputs stop at once, also for pictures still inside the engine.
    void stop();
    void decode(VideoFrame frame, SessionGeneration generation);

    // The length-prefixed access unit as submitted; none when it cannot be made.
    static std::optional<platform::H264DecodeSample> makeSampleBuffer(Bytes lengthPrefixed, bool isIDR);

  private:
    struct DecodeFrameContext {
        uint32_t frameID = 0;
        SessionGeneration generation;
    };

    explicit H264Decoder(Options options);

    void startOnQueue(SessionGeneration generation, FrameHandler frameHandler, EventHandler eventHandler);
    void decodeOnQueue(const VideoFrame& frame, SessionGeneration generation);
    bool configureSession(SessionGeneration generation);
    void resetSession();
    void output(const std::shared_ptr<void>& context, int32_t status, PixelBufferRef image);
    void emit(const VideoDecoderEvent& event, SessionGeneration generation);

    const std::shared_ptr<Executor> queue_;
    const std::shared_ptr<platform::H264DecompressionFactory> factory_;

    // Queue only.
    std::unique_ptr<platform::H264DecompressionSession> session_;
    std::optional<platform::H264DecompressionFormat> formatDescription_;
    std::optional<Bytes> cachedSPS_;
    std::optional<Bytes> cachedPPS_;
    bool waitingForIDR_ = true;
    // The cached parameter sets describe a picture larger than a controller asks for.
    bool refusedFormat_ = false;

    std::mutex stateLock_;
    SessionGeneration activeGeneration_;
    FrameHandler frameHandler_;
    EventHandler eventHandler_;
    bool stopped_ = true;
};

}  // namespace kavro
