// Where a frame lands: the scale plan of a render mode's placement rule (pixel
// for pixel, aspect crop or stretch), and the mapping of a video-view point to
// a remote desktop pixel through the last planned viewport. Pure values and
// functions; callers hold their own copies.
#pragma once

#include <optional>

#include "model/Geometry.h"
#include "model/VideoRenderMode.h"
#include "model/VideoViewportSnapshot.h"

namespace kavro {

enum class VideoPlacement { pixelForPixel, aspectCrop, stretch };
VideoPlacement placementOf(VideoRenderMode mode);

struct VideoScalePlan {
    VideoRenderMode mode = VideoRenderMode::stretchFill;
    Rect visibleSourceRect;
    Rect destinationRect;
    double scaleX = 1;  // destination size / visible size
    double scaleY = 1;
    Size logicalSurfaceSize;  // the view's size in points
    double backingScaleFactor = 1;
};

struct AspectCropPlan {
    Rect visibleSourceRect;
    Rect destinationRect;
    double scaleX = 1;
    double scaleY = 1;
};

// None when a size is not positive.
std::optional<AspectCropPlan> aspectCropPlan(Size source, Size drawable);
std::optional<VideoScalePlan> makeScalePlan(VideoRenderMode mode, Size source, Size drawable,
                                            Size logicalSurfaceSize, double backingScaleFactor);
// The viewport a successful plan leaves behind.
VideoViewportSnapshot viewportOf(const VideoScalePlan& plan, Size source, Size drawable);

// Remote desktop pixels have their origin top-left; results are whole numbers
// from 0 to size − 1.
struct VideoViewportMapping {
    Rect viewBounds;  // the video view's bounds in points
    Size streamSize;
    Size desktopSize;
    std::optional<VideoViewportSnapshot> viewport;

    // None when the point is not over the picture.
    std::optional<Point> remotePoint(Point viewPoint) const;
    // A point beside the picture goes to its nearest edge; none only outside the view.
    std::optional<Point> clampedRemotePoint(Point viewPoint) const;
    Point pictureRemotePoint(const VideoViewportSnapshot& snapshot, Point drawablePoint) const;
    // The whole view stands for the whole desktop (no valid viewport yet).
    Point proportionalRemotePoint(Point viewPoint) const;

  private:
    bool usable() const;
    Point drawablePoint(const VideoViewportSnapshot& snapshot, Point viewPoint) const;
};

}  // namespace kavro
