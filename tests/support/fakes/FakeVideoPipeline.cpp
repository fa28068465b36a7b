#include "support/fakes/FakeVideoPipeline.h"

#include <algorithm>

namespace kavro::test {

std::vector<std::string> CallJournal::matching(const std::string& prefix) const {
    std::vector<std::string> result;
    for (const auto& e : entries) {
        if (e.rfind(prefix, 0) == 0) result.push_back(e);
    }
    return result;
}

size_t CallJournal::count(const std::string& entry) const {
    return static_cast<size_t>(std::count(entries.begin(), entries.end(), entry));
}

void FakeCaptureSource::start(ScreenCaptureConfiguration c, FrameHandler f, EventHandler e) {
    ++starts;
    configuration = c;
    frameHandler = std::move(f);
    eventHandler = std::move(e);
    journal_->add(name_ + ".start");
}

void FakeCaptureSource::updateVisibility(bool hidden, uint64_t viewSequence, SessionGeneration) {
    journal_->add(name_ + ".visibility hidden=" + (hidden ? "1" : "0") +
                  " seq=" + std::to_string(viewSequence));
}

void FakeCaptureSource::frame(PixelBufferRef buffer, bool heartbeat) {
    CapturedScreenFrame frame;
    frame.pixelBuffer = std::move(buffer);
    frame.generation = configuration.generation;
    frame.isHeartbeat = heartbeat;
    frameHandler(frame);
}

void FakeH264FrameEncoder::configure(VideoEncoderConfiguration c, FrameHandler f, EventHandler e) {
    configuration = c;
    frameHandler = std::move(f);
    eventHandler = std::move(e);
    journal_->add("h264.configure");
}

void FakeH264FrameEncoder::submit(CapturedScreenFrame frame) {
    submitted.push_back(std::move(frame));
}

void FakeFourTileFrameEncoder::configure(SessionGeneration g, FrameHandler f) {
    generation = g;
    frameHandler = std::move(f);
    journal_->add("ultra.configure");
}

void FakeFourTileFrameEncoder::submit(CapturedScreenFrame frame) {
    submitted.push_back(std::move(frame));
}

void FakeVideoFrameSender::start(VideoSenderConfiguration c, EventHandler e) {
    configuration = c;
    eventHandler = std::move(e);
    journal_->add("sender.start");
}

VideoSendResult FakeVideoFrameSender::send(const EncodedH264Frame& frame, int64_t, int64_t) {
    ++sentFrames;
    return {true, static_cast<int64_t>(frame.annexB.size()) + 60, 0};
}

VideoSendResult FakeVideoFrameSender::send(const EncodedMF444Frame& frame) {
    ++sentFrames;
    return {true, static_cast<int64_t>(frame.payloadSize()) + 60, 0};
}

void FakeVideoFrameSender::emit(VideoSenderEvent::Kind kind, std::string message) {
    eventHandler(VideoSenderEvent{kind, std::move(message)}, configuration.generation);
}

}  // namespace kavro::test
