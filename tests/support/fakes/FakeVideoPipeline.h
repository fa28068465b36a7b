// Recording stand-ins for the services the controlled video controller drives:
// screen sources, both encoders and the sender. Every call is appended to one
// shared journal ("sender.start", "capture.stop", "h264.configure", ...), so a
// test reads the order of calls; each fake keeps the handlers it was given so
// the test can play the service's part (events, frames).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "video_send/H264Encoder.h"
#include "video_send/MF444Encoder.h"
#include "video_send/ScreenCaptureTypes.h"
#include "video_send/VideoSenderService.h"

namespace kavro::test {

class CallJournal {
  public:
    void add(std::string entry) { entries.push_back(std::move(entry)); }
    // Entries that begin with the prefix, in order.
    std::vector<std::string> matching(const std::string& prefix) const;
    size_t count(const std::string& entry) const;
    void clear() { entries.clear(); }
    std::vector<std::string> entries;
};

class FakeCaptureSource final : public ScreenCaptureSource {
  public:
    FakeCaptureSource(std::shared_ptr<CallJournal> journal, std::string name)
        : journal_(std::move(journal)), name_(std::move(name)) {}

    void start(ScreenCaptureConfiguration configuration, FrameHandler frameHandler,
               EventHandler eventHandler) override;
    void stop() override { journal_->add(name_ + ".stop"); }
    void updateVisibility(bool hidden, uint64_t viewSequence, SessionGeneration generation) override;

    void emit(const ScreenCaptureEvent& event) { eventHandler(event, configuration.generation); }
    void frame(PixelBufferRef buffer, bool heartbeat = false);

    ScreenCaptureConfiguration configuration;
    FrameHandler frameHandler;
    EventHandler eventHandler;
    int starts = 0;

  private:
    std::shared_ptr<CallJournal> journal_;
    std::string name_;
};

class FakeH264FrameEncoder final : public H264FrameEncoder {
  public:
    explicit FakeH264FrameEncoder(std::shared_ptr<CallJournal> journal) : journal_(std::move(journal)) {}
    void configure(VideoEncoderConfiguration configuration, FrameHandler frameHandler,
                   EventHandler eventHandler) override;
    void submit(CapturedScreenFrame frame) override;
    void requestKeyFrame() override { journal_->add("h264.keyframe"); }
    void stop() override { journal_->add("h264.stop"); }

    void emit(const VideoEncoderEvent& event) { eventHandler(event, configuration.generation); }

    VideoEncoderConfiguration configuration;
    FrameHandler frameHandler;
    EventHandler eventHandler;
    std::vector<CapturedScreenFrame> submitted;

  private:
    std::shared_ptr<CallJournal> journal_;
};

class FakeFourTileFrameEncoder final : public FourTileFrameEncoder {
  public:
    explicit FakeFourTileFrameEncoder(std::shared_ptr<CallJournal> journal) : journal_(std::move(journal)) {}
    void configure(SessionGeneration generation, FrameHandler frameHandler) override;
    void submit(CapturedScreenFrame frame) override;
    void stop() override { journal_->add("ultra.stop"); }

    SessionGeneration generation;
    FrameHandler frameHandler;
    std::vector<CapturedScreenFrame> submitted;

  private:
    std::shared_ptr<CallJournal> journal_;
};

class FakeVideoFrameSender final : public VideoFrameSender {
  public:
    explicit FakeVideoFrameSender(std::shared_ptr<CallJournal> journal) : journal_(std::move(journal)) {}
    void start(VideoSenderConfiguration configuration, EventHandler eventHandler) override;
    void stop() override { journal_->add("sender.stop"); }
    VideoSendResult send(const EncodedH264Frame& frame, int64_t desktopWidth, int64_t desktopHeight) override;
    VideoSendResult send(const EncodedMF444Frame& frame) override;
    std::string diagnosticSummary() override { return "state=fake"; }

    // Plays the sender's part: the event for the generation it was started with.
    void emit(VideoSenderEvent::Kind kind, std::string message = {});

    VideoSenderConfiguration configuration;
    EventHandler eventHandler;
    int sentFrames = 0;

  private:
    std::shared_ptr<CallJournal> journal_;
};

}  // namespace kavro::test
