// The H.264 encoder of the standard-quality path: captured frames become
// low-latency access units in Annex B form, parameter sets before every key
// frame. One per process. All session work runs on the serial queue
// "com.kavro.video.encoder"; submit only touches a latest-only mailbox. At most
// one frame waits in the mailbox, one pending and one inside the engine.
// Encoded frames and events (tagged with the configuration's generation) are
// delivered on the queue.
//
// The engine's rate control holds every frame near one frame's share of the bit
// rate, so a key frame or a large change comes out soft and only the frames after
// it restore the detail. When the screen then stops changing, no frames follow
// but the capture's repeat a second later; so after a frame that used a large
// part of its share, the encoder encodes the same picture again at the frame
// interval (first after two intervals, so a steady stream of captures never
// waits behind one) while nothing newer arrives, until one such frame comes out
// small or a limit is reached.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/Executor.h"
#include "model/Bytes.h"
#include "model/VideoFrames.h"
#include "platform/H264Compression.h"
#include "video_send/VideoPipelineServices.h"

namespace kavro {

struct VideoEncoderConfiguration {
    int64_t width = 0;
    int64_t height = 0;
    int64_t fps = 0;
    int64_t bitrate = 0;
    int64_t desktopWidth = 0;
    int64_t desktopHeight = 0;
    uint32_t inputPixelFormat = 0;  // pixelFormat420f, or pixelFormatBGRA
    SessionGeneration generation;

    bool operator==(const VideoEncoderConfiguration&) const = default;
};

struct EncodedH264Frame {
    Bytes annexB;  // never empty
    bool isKeyFrame = false;
    int64_t width = 0;
    int64_t height = 0;
    int64_t desktopWidth = 0;
    int64_t desktopHeight = 0;
    SessionGeneration generation;
};

struct VideoEncoderEvent {
    enum class Kind { configured, error, stopped };
    Kind kind = Kind::stopped;
    int64_t width = 0;  // configured only
    int64_t height = 0;
    int64_t fps = 0;
    int64_t bitrate = 0;
    std::string message;  // error only

    static VideoEncoderEvent configured(int64_t width, int64_t height, int64_t fps, int64_t bitrate) {
        return {Kind::configured, width, height, fps, bitrate, {}};
    }
    static VideoEncoderEvent error(std::string message) {
        return {Kind::error, 0, 0, 0, 0, std::move(message)};
    }
    bool operator==(const VideoEncoderEvent&) const = default;
};

// A failure of the Annex B conversion; what() is its fixed description.
class EncoderOutputError : public std::runtime_error {
  public:
    enum class Case {
        parameterSet,
        copy,
        unsupportedNALLength,
        invalidNALLength,
        trailingBytes,
        missingFormatDescription,
        missingDataBuffer
    };
    EncoderOutputError(Case errorCase, int64_t value = 0);
    Case errorCase() const { return case_; }
    int64_t value() const { return value_; }

  private:
    Case case_;
    int64_t value_;
};

// "420f", or "0x%08X" when a byte is not ASCII.
std::string fourCCText(uint32_t fourCC);

class H264Encoder final : public H264FrameEncoder, public std::enable_shared_from_this<H264Encoder> {
  public:
    using FrameHandler = std::function<void(const EncodedH264Frame&)>;
    using EventHandler = std::function<void(const VideoEncoderEvent&, SessionGeneration)>;

    struct Options {
        std::shared_ptr<Executor> queue;                            // default: its own serial queue
        std::shared_ptr<platform::H264CompressionFactory> factory;  // the engine; required
        std::function<bool()> isLoginWindowProcessRole;             // default: never
        bool refineStillPictures = true;                            // false only for comparison
    };

    static std::shared_ptr<H264Encoder> create(Options options);

    void configure(VideoEncoderConfiguration configuration, FrameHandler frameHandler,
                   EventHandler eventHandler) override;
    void submit(CapturedScreenFrame frame) override;
    void requestKeyFrame() override;
    void stop() override;

    // One access unit: 4-byte start codes, each before one unit copied unchanged;
    // on key frames every parameter set first. Throws EncoderOutputError.
    static Bytes annexBData(const platform::H264EncodedSample& sample, bool isKeyFrame);
    // No attachments, none, or a first one without notSync: a key frame.
    static bool isKeyFrame(const platform::H264EncodedSample& sample);

  private:
    explicit H264Encoder(Options options);

    void drain();
    void encodeFrame(CapturedScreenFrame frame, bool refinement = false);
    void scheduleRefinement(double delaySeconds);
    void refine(uint64_t ticket);
    void startPendingIfIdle();
    void dropRefinement();
    void outputStep(uint64_t sessionSerial, int32_t status, uint32_t infoFlags,
                    std::optional<platform::H264EncodedSample> sample);
    void createSession();
    void teardown(bool logStop);
    void sendEvent(const VideoEncoderEvent& event, SessionGeneration generation);

    const std::shared_ptr<Executor> queue_;
    const std::shared_ptr<platform::H264CompressionFactory> factory_;
    const std::function<bool()> isLoginWindowProcessRole_;
    const bool refineStillPictures_;

    std::mutex ingressLock_;
    std::optional<CapturedScreenFrame> ingressLatestFrame_;
    bool ingressDrainScheduled_ = false;
    uint64_t ingressDroppedFrames_ = 0;

    // Everything below belongs to queue_.
    std::optional<CapturedScreenFrame> pendingFrame_;
    int64_t framesInFlight_ = 0;
    static constexpr int64_t maximumFramesInFlight = 1;
    std::unique_ptr<platform::H264CompressionSession> session_;
    std::optional<VideoEncoderConfiguration> configuration_;
    FrameHandler frameHandler_;
    EventHandler eventHandler_;
    uint64_t frameNumber_ = 0;
    bool forceNextKeyFrame_ = true;
    // The picture last encoded, kept while it may be refined; the count of
    // refinements it has had; a ticket that every newly encoded capture and every
    // teardown moves on, so a refinement timer armed before does nothing.
    std::optional<CapturedScreenFrame> refinementFrame_;
    int refinementCount_ = 0;
    uint64_t refinementTicket_ = 0;
    TimerHandle refinementTimer_;
    bool inFlightIsRefinement_ = false;
    // Grows with every configure and teardown; each session's outputs carry the
    // value it was created under, so a late output of an old session is dropped.
    uint64_t sessionSerial_ = 0;
};

}  // namespace kavro
