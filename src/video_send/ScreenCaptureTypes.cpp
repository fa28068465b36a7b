#include "video_send/ScreenCaptureTypes.h"

#include <algorithm>

namespace kavro {

namespace {
int64_t evenAtLeastTwo(int64_t value) {
    const int64_t even = value - (value % 2 + 2) % 2;
    return even <= 2 ? 2 : even;
}
}  // namespace

CaptureSize fittedCaptureSize(int64_t sourceWidth, int64_t sourceHeight, int64_t limitWidth,
                              int64_t limitHeight) {
    const int64_t width = evenAtLeastTwo(sourceWidth);
    const int64_t height = evenAtLeastTwo(sourceHeight);
    if (limitWidth <= 0 && limitHeight <= 0) return {width, height};
    const int64_t boundWidth = limitWidth <= 0 ? width : evenAtLeastTwo(limitWidth);
    const int64_t boundHeight = limitHeight <= 0 ? height : evenAtLeastTwo(limitHeight);
    const double scale = std::min({static_cast<double>(boundWidth) / static_cast<double>(width),
                                   static_cast<double>(boundHeight) / static_cast<double>(height), 1.0});
    return {evenAtLeastTwo(static_cast<int64_t>(static_cast<double>(width) * scale)),
            evenAtLeastTwo(static_cast<int64_t>(static_cast<double>(height) * scale))};
}

int64_t captureQueueDepth(int64_t width, int64_t height) {
    return width * height < 6000000 ? 3 : 2;
}

}  // namespace kavro
