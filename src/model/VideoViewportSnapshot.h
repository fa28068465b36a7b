// The geometry of the last planned video frame: which part of the decoded
// picture is shown where in the drawable. Written by the renderer per frame,
// copied out by the presenter; a plain value.
#pragma once

#include "model/Geometry.h"
#include "model/VideoRenderMode.h"

namespace kavro {

struct VideoViewportSnapshot {
    VideoRenderMode mode = VideoRenderMode::stretchFill;
    Size sourceSize;         // pixels of the decoded picture
    Size drawableSize;       // pixels of the drawable it was planned for
    Rect destinationRect;    // drawable pixels where the shown part lands
    Rect visibleSourceRect;  // source pixels that are shown
    double backingScaleFactor = 1.0;

    // Both sizes and both rectangles have positive width and height.
    bool isValid() const;
    // The reset value: the mode, all geometry zero, backing scale 1.0 (not valid).
    static VideoViewportSnapshot reset(VideoRenderMode mode);

    bool operator==(const VideoViewportSnapshot&) const = default;
};

}  // namespace kavro
