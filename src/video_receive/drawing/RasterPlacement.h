// Where a draw request's picture lands in the raster pipeline's target: the
// visible source in buffer rows and columns, the picture's size after the
// chain, its corner in the target (row 0 at the top) and the part of it that
// the target shows. Black bars fill the rest. Pure.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/VideoSurface.h"

namespace kavro::raster_detail {

struct RasterPlacement {
    int drawableWidth = 0;
    int drawableHeight = 0;
    int sourceLeft = 0;
    int sourceTop = 0;  // buffer row of the picture's top row
    int sourceWidth = 0;
    int sourceHeight = 0;
    // The picture's size after the chain's resampling steps.
    int pictureWidth = 0;
    int pictureHeight = 0;
    // The picture's top left corner in the target; either may lie outside it.
    int left = 0;
    int top = 0;
    // The shown part, in picture rows and columns.
    int shownLeft = 0;
    int shownTop = 0;
    int shownRight = 0;
    int shownBottom = 0;

    // For a request with a picture and a visible source of at least one pixel.
    static RasterPlacement of(const platform::VideoDrawRequest& request);

    bool showsNothing() const { return shownRight <= shownLeft || shownBottom <= shownTop; }
    int shownWidth() const { return shownRight - shownLeft; }
    int shownHeight() const { return shownBottom - shownTop; }
    // Where picture row y's first shown pixel goes.
    uint8_t* targetRow(uint8_t* target, size_t stride, int y) const {
        return target + static_cast<size_t>(top + y) * stride + static_cast<size_t>(left + shownLeft) * 4;
    }
};

// Opaque black over every pixel of the target outside the shown part.
void drawBars(const RasterPlacement& placement, uint8_t* target, size_t stride);

}  // namespace kavro::raster_detail
