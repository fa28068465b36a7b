// Draws a video draw request on the CPU into a 32-bit image (B, G, R, X bytes,
// row 0 at the top: Qt's RGB32 and libyuv's ARGB), for views without a
// hardware GL renderer. Works in 16-bit fixed point (1.0 = 16384, linear light
// unless the request says otherwise), runs every filter step the GL surface
// runs, and splits each pass into row bands over a few threads. A picture at
// 1:1 is converted straight into the image. One draw at a time per pipeline.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/VideoSurface.h"
#include "video_receive/drawing/RowBandWorkers.h"

namespace kavro {

namespace raster_detail {
struct RasterWorkspace;
}

class RasterVideoPipeline {
  public:
    // At most `threadCount` threads (the caller's included) work on one frame.
    explicit RasterVideoPipeline(int threadCount = defaultThreadCount());
    ~RasterVideoPipeline();
    RasterVideoPipeline(const RasterVideoPipeline&) = delete;
    RasterVideoPipeline& operator=(const RasterVideoPipeline&) = delete;

    // Every kernel has a CPU form.
    static platform::VideoKernelSet availableKernels() { return platform::VideoKernelSet::all(); }
    static int defaultThreadCount();

    // Black, then the request's picture at its destination; `target` holds
    // drawableWidth × drawableHeight pixels, `stride` bytes apart.
    void draw(const platform::VideoDrawRequest& request, uint8_t* target, size_t stride);
    static void drawBlack(uint8_t* target, size_t stride, int width, int height);

    // Whether the 16-bit row filters use the processor's vector unit (tests compare both ways).
    void setVectorRowsEnabled(bool enabled);
    // The widest vectors the row code may use, up to what the processor has
    // (tests compare each width it has with none); bits512 leaves out the
    // 512-bit dot-product instructions that widest uses where present.
    enum class VectorWidth { none, bits256, bits512, widest };
    void setVectorWidth(VectorWidth width);

  private:
    std::unique_ptr<raster_detail::RasterWorkspace> workspace_;
    RowBandWorkers workers_;
};

}  // namespace kavro
