#include "model/VideoViewportSnapshot.h"

namespace kavro {

namespace {
bool positive(Size size) {
    return size.width > 0 && size.height > 0;
}
}  // namespace

bool VideoViewportSnapshot::isValid() const {
    return positive(sourceSize) && positive(drawableSize) && positive(destinationRect.size()) &&
           positive(visibleSourceRect.size());
}

VideoViewportSnapshot VideoViewportSnapshot::reset(VideoRenderMode mode) {
    VideoViewportSnapshot snapshot;
    snapshot.mode = mode;
    return snapshot;
}

}  // namespace kavro
