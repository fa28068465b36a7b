// A renderer stand-in for the presenter and session tests: records what it is
// given, keeps the newest frame and its completion (a replaced frame's
// completion never runs, as with the real renderer), and presents on request.
#pragma once

#include <mutex>
#include <optional>
#include <vector>

#include "video_receive/VideoFrameSink.h"

namespace kavro::test {

class FakeVideoFrameSink final : public VideoFrameSink {
  public:
    void enqueue(DecodedVideoFrame frame, Completion completion) override {
        std::lock_guard lock(mutex_);
        enqueuedFrameIDs.push_back(frame.frameID);
        waiting_ = std::move(frame);
        completion_ = std::move(completion);
    }
    void setRenderMode(VideoRenderMode mode) override {
        std::lock_guard lock(mutex_);
        renderModes.push_back(mode);
    }
    void clear() override {
        std::lock_guard lock(mutex_);
        ++clearCount;
        waiting_.reset();
        completion_ = nullptr;
    }
    VideoViewportSnapshot viewport() const override {
        std::lock_guard lock(mutex_);
        return currentViewport;
    }

    // Presents the waiting frame; false when none waits.
    bool presentWaiting() {
        std::optional<DecodedVideoFrame> frame;
        Completion completion;
        {
            std::lock_guard lock(mutex_);
            frame = std::move(waiting_);
            waiting_.reset();
            completion = std::move(completion_);
            completion_ = nullptr;
        }
        if (!frame || !completion) return false;
        completion(frame->frameID, frame->generation);
        return true;
    }

    mutable std::mutex mutex_;
    std::vector<uint32_t> enqueuedFrameIDs;
    std::vector<VideoRenderMode> renderModes;
    int clearCount = 0;
    VideoViewportSnapshot currentViewport;

  private:
    std::optional<DecodedVideoFrame> waiting_;
    Completion completion_;
};

}  // namespace kavro::test
