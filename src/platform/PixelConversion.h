// Pixel conversions of captured screen images: the X server's BGRX becomes
// what an encoder takes (BGRA, or NV12 full range with the BT.709 matrix),
// scaled to the target's size in the same pass, either whole or only in the
// rectangles that changed. A converter keeps its scaling state for the last
// shape it saw; use one per thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "model/PixelBuffer.h"
#include "model/VideoFrames.h"

namespace kavro::platform {

// The BGRX → NV12 kernels. The scalar loop is the reference: the vector ones
// give exactly its bytes.
enum class NV12Kernel { scalar, sse2, avx2 };
bool isNV12KernelAvailable(NV12Kernel kernel);
NV12Kernel fastestNV12Kernel();

// Converts the pixels of `region` of a BGRX image (imageWidth x imageHeight)
// into the same pixels of NV12 planes of the image's size. The region must lie
// in the image with even edges, except where it reaches the image's right or
// bottom edge (a lone last column or row is paired with itself for chroma).
void convertBGRXToNV12(const uint8_t* image, size_t pitch, int imageWidth, int imageHeight,
                       const PixelRegion& region, uint8_t* luma, size_t lumaPitch, uint8_t* chroma,
                       size_t chromaPitch, NV12Kernel kernel);

// The part of `region` inside a width × height picture; empty when none.
PixelRegion clippedRegion(const PixelRegion& region, int width, int height);
// The region clipped to width x height and grown to even edges (or the picture's edges); empty stays empty.
PixelRegion evenAlignedRegion(const PixelRegion& region, int width, int height);
// The pixels of a (bilinearly) scaled picture that a changed source rectangle
// can reach, rounded outward and clipped; the rectangle itself when the sizes match.
PixelRegion scaledRegion(const PixelRegion& region, int sourceWidth, int sourceHeight, int targetWidth,
                         int targetHeight);

// Merges rectangles that overlap, touch, or whose joint bounding box wastes
// little, until at most maxCount remain; the result covers every input pixel.
void mergeRegions(std::vector<PixelRegion>& regions, size_t maxCount);
int64_t regionArea(const std::vector<PixelRegion>& regions);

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
    // Fills only `regions` of `target` (its pixels, as scaledRegion gives them),
    // exactly as convert() would fill them; the rest keeps what it holds.
    bool convertRegions(const uint8_t* source, size_t sourcePitch, int sourceWidth, int sourceHeight,
                        PixelBuffer& target, const std::vector<PixelRegion>& regions);

  private:
    struct State;
    std::unique_ptr<State> state_;
};

// A new BGRA buffer of the given size holding `image` (BGRA) scaled to fill it; null on failure.
PixelBufferRef scaledBGRACopy(const PixelBuffer& image, int width, int height);

}  // namespace kavro::platform
