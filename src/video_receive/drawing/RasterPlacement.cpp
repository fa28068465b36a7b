#include "video_receive/drawing/RasterPlacement.h"

#include <libyuv/planar_functions.h>

#include <algorithm>
#include <cmath>

namespace kavro::raster_detail {

RasterPlacement RasterPlacement::of(const platform::VideoDrawRequest& request) {
    const PixelBuffer& buffer = *request.pixelBuffer;
    RasterPlacement p;
    p.drawableWidth = request.drawableWidth;
    p.drawableHeight = request.drawableHeight;
    p.sourceWidth = static_cast<int>(request.visibleSourceRect.width);
    p.sourceHeight = static_cast<int>(request.visibleSourceRect.height);
    p.sourceLeft = static_cast<int>(request.visibleSourceRect.x);
    p.sourceTop = buffer.height() - static_cast<int>(request.visibleSourceRect.y) - p.sourceHeight;
    p.pictureWidth = p.sourceWidth;
    p.pictureHeight = p.sourceHeight;
    for (const auto& step : request.steps) {
        if (step.isResample()) {
            p.pictureWidth = step.width;
            p.pictureHeight = step.height;
        }
    }
    p.left = static_cast<int>(std::floor(request.destinationRect.x));
    p.top = p.drawableHeight - static_cast<int>(std::floor(request.destinationRect.y)) - p.pictureHeight;
    p.shownLeft = std::max(0, -p.left);
    p.shownTop = std::max(0, -p.top);
    p.shownRight = std::min(p.pictureWidth, p.drawableWidth - p.left);
    p.shownBottom = std::min(p.pictureHeight, p.drawableHeight - p.top);
    return p;
}

void drawBars(const RasterPlacement& p, uint8_t* target, size_t stride) {
    const uint32_t black = 0xFF000000u;
    const int width = p.drawableWidth;
    const int height = p.drawableHeight;
    const int barTop = std::clamp(p.top + p.shownTop, 0, height);
    const int barBottom = std::clamp(p.top + p.shownBottom, barTop, height);
    const int barLeft = std::clamp(p.left + p.shownLeft, 0, width);
    const int barRight = std::clamp(p.left + p.shownRight, barLeft, width);
    const int stride32 = static_cast<int>(stride);
    if (barTop > 0) libyuv::ARGBRect(target, stride32, 0, 0, width, barTop, black);
    if (barBottom < height)
        libyuv::ARGBRect(target, stride32, 0, barBottom, width, height - barBottom, black);
    if (barBottom > barTop) {
        if (barLeft > 0) libyuv::ARGBRect(target, stride32, 0, barTop, barLeft, barBottom - barTop, black);
        if (barRight < width)
            libyuv::ARGBRect(target, stride32, barRight, barTop, width - barRight, barBottom - barTop, black);
    }
}

}  // namespace kavro::raster_detail
