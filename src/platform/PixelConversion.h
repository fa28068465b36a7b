// Pixel conversions of captured screen images: the X server's BGRX becomes
// what an encoder takes (BGRA, or NV12 full range with the BT.709 matrix),
// scaled to the target's size in the same pass. A converter keeps its scaling
// state for the last shape it saw; use one per thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "model/PixelBuffer.h"

namespace kavro::platform {

class ScreenImageConverter {
  public:
    ScreenImageConverter();
    ~ScreenImageConverter();
    ScreenImageConverter(const ScreenImageConverter&) = delete;
    ScreenImageConverter& operator=(const ScreenImageConverter&) = delete;

    // Source: 4 bytes a pixel, B G R and an unused byte. Fills `target` whole
    // (alpha 255 for BGRA); false when the shapes cannot be converted.
    bool convert(const uint8_t* source, size_t sourcePitch, int sourceWidth, int sourceHeight,
                 PixelBuffer& target);

  private:
    struct State;
    std::unique_ptr<State> state_;
};

// A new BGRA buffer of the given size holding `image` (BGRA) scaled to fill it; null on failure.
PixelBufferRef scaledBGRACopy(const PixelBuffer& image, int width, int height);

}  // namespace kavro::platform
