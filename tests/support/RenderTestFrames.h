// Test pictures for the video renderer, its surfaces and benchmarks: a chart
// with text-like strokes, coloured one-pixel fringes, a ramp and colour blocks,
// as BGRA or as NV12 of a given range and matrix; the draw request a renderer
// would make for it in a mode; and random pictures for the reference's steps.
#pragma once

#include "model/PixelBuffer.h"
#include "model/VideoRenderMode.h"
#include "platform/VideoSurface.h"
#include "video_receive/drawing/VideoReferenceRenderer.h"

namespace kavro::test {

PixelBufferRef chartFrame(int width, int height);
// The chart converted with the range's levels and the matrix, chroma averaged over 2 × 2.
PixelBufferRef chartFrameNV12(int width, int height, ColorRange range, ColorMatrix matrix);

// Working-space values uniformly in [0, 1), the same for the same seed.
ReferenceImage randomReferenceImage(int width, int height, unsigned seed);

// The request a renderer with every kernel makes for `buffer` in `mode` (stretch plans fill the drawable).
platform::VideoDrawRequest drawRequestFor(VideoRenderMode mode, const PixelBufferRef& buffer,
                                          int drawableWidth, int drawableHeight);

}  // namespace kavro::test
