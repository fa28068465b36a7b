// What the frame presenter needs of a video renderer: take a decoded frame
// (its completion runs once the frame was presented, never for a frame that
// was replaced or refused), change the render mode, clear the picture, and
// report the geometry of the last planned frame. All callable from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "model/SessionState.h"
#include "model/VideoFrames.h"

namespace kavro {

// Stand-ins for the render-mode and viewport values of the renderer: the
// presenter only stores and passes them on. They become VideoRenderMode and
// VideoViewportSnapshot once those are shared.
using PresenterRenderMode = std::string;  // the mode's raw text
inline const PresenterRenderMode presenterDefaultRenderMode = "stretch-fill";
struct PresenterViewport {
    PresenterRenderMode mode = presenterDefaultRenderMode;
    double sourceWidth = 0, sourceHeight = 0;
    double drawableWidth = 0, drawableHeight = 0;
    double destinationX = 0, destinationY = 0, destinationWidth = 0, destinationHeight = 0;
    double visibleX = 0, visibleY = 0, visibleWidth = 0, visibleHeight = 0;
    double backingScaleFactor = 1.0;

    static PresenterViewport reset(PresenterRenderMode mode) {
        PresenterViewport viewport;
        viewport.mode = std::move(mode);
        return viewport;
    }
    bool operator==(const PresenterViewport&) const = default;
};

class VideoFrameSink {
  public:
    using Completion = std::function<void(uint32_t frameID, SessionGeneration generation)>;

    virtual ~VideoFrameSink() = default;
    virtual void enqueue(DecodedVideoFrame frame, Completion completion) = 0;
    virtual void setRenderMode(PresenterRenderMode mode) = 0;
    virtual void clear() = 0;
    virtual PresenterViewport viewport() const = 0;
};

}  // namespace kavro
