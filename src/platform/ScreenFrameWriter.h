// Writes a captured screen image (4 bytes a pixel, BGRX) into the pooled
// buffers a capture stream hands out, in the stream's format and size. Each
// buffer is converted only where it lacks what changed since it was last
// filled (the frame's own change and those of frames written into other
// buffers meanwhile), so a small change costs little whatever the pool's
// depth; a change over most of the image, an unknown one, and the first frame
// of a new pool are converted whole. One writer per capture thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "model/PixelBuffer.h"
#include "model/VideoFrames.h"
#include "platform/PixelConversion.h"

namespace kavro::platform {

class ScreenFrameWriter {
  public:
    // Changed rectangles kept apart before they are joined (each costs a row walk).
    static constexpr size_t maxRegions = 16;

    struct Frame {
        PixelBufferRef buffer;
        // What changed since the previous frame, in the buffer's pixels; none when unknown.
        std::optional<std::vector<PixelRegion>> changedRegions;
    };

    ScreenFrameWriter();
    ~ScreenFrameWriter();
    ScreenFrameWriter(const ScreenFrameWriter&) = delete;
    ScreenFrameWriter& operator=(const ScreenFrameWriter&) = delete;

    // The target's shape; a different one starts a new pool (whose first frame is whole).
    void configure(PixelFormat format, int width, int height, size_t depth);
    // Every buffer of the pool's depth is still out.
    bool isPoolExhausted() const;
    // Whether a change of this much of the image is converted whole anyway.
    static bool isMostOf(const std::vector<PixelRegion>& damage, int width, int height);
    // Writes the image (its change since the previous written image in its own pixels, none
    // when unknown or whole) into a free buffer; none when no buffer is free or the conversion failed.
    std::optional<Frame> write(const uint8_t* image, size_t pitch, int width, int height,
                               const std::optional<std::vector<PixelRegion>>& damage);

  private:
    // What each pooled buffer lacks: the stream's changes since it was last
    // filled, in stream pixels (or everything).
    struct BufferStaleness {
        const uint8_t* memory = nullptr;
        bool whole = false;
        std::vector<PixelRegion> regions;
    };

    bool fill(PixelBuffer& buffer, const uint8_t* image, size_t pitch, int width, int height, bool whole,
              const std::vector<PixelRegion>& changed);

    ScreenImageConverter converter_;
    std::unique_ptr<PixelBufferPool> pool_;
    size_t depth_ = 0;
    std::vector<BufferStaleness> staleness_;
    // The next frame cannot say what changed: the first, and the first at a new size.
    bool changeUnknown_ = true;
};

}  // namespace kavro::platform
