// What the frame presenter needs of a video renderer: take a decoded frame
// (its completion runs once the frame was presented, never for a frame that
// was replaced or refused), change the render mode, clear the picture, and
// report the geometry of the last planned frame. All callable from any thread.
#pragma once

#include <cstdint>
#include <functional>

#include "model/SessionState.h"
#include "model/VideoFrames.h"
#include "model/VideoRenderMode.h"
#include "model/VideoViewportSnapshot.h"

namespace kavro {

class VideoFrameSink {
  public:
    using Completion = std::function<void(uint32_t frameID, SessionGeneration generation)>;

    virtual ~VideoFrameSink() = default;
    virtual void enqueue(DecodedVideoFrame frame, Completion completion) = 0;
    virtual void setRenderMode(VideoRenderMode mode) = 0;
    virtual void clear() = 0;
    virtual VideoViewportSnapshot viewport() const = 0;
};

}  // namespace kavro
