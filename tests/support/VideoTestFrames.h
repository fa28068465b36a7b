// Synthetic frames for codec tests and benchmarks: solid quadrants, smooth
// gradients and a desktop-like picture, in BGRA or NV12 (full range, BT.709),
// plus PSNR measures to compare a decoded picture with its source.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "model/PixelBuffer.h"

namespace kavro::test {

// BGRA bytes of quadrant q (0 top-left, 1 top-right, 2 bottom-left, 3 bottom-right).
std::array<uint8_t, 4> quadrantColour(int quadrant);
PixelBufferRef makeQuadrantFrame(int width, int height);
// A smooth BGRA gradient with the given row pitch (at least width * 4).
PixelBufferRef makeGradientFrame(int width, int height, size_t pitch);
// Windows, text-like detail and gradients, as a screen shows them; `phase` moves the content.
PixelBufferRef makeDesktopFrame(int width, int height, int phase = 0);
// The same picture as NV12, full range, BT.709 matrix.
PixelBufferRef makeDesktopFrameNV12(int width, int height, int phase = 0);

// A tightly pitched copy of a BGRA buffer.
PixelBufferRef copyBGRAFrame(const PixelBuffer& source);

std::array<uint8_t, 4> pixelAt(const PixelBuffer& buffer, int x, int y);
// Bytes that differ between two buffers of one format and size, over every
// plane's pixels (padding excluded); SIZE_MAX when the shapes differ.
size_t differingBytes(const PixelBuffer& a, const PixelBuffer& b);
// Over the colour channels of two BGRA buffers of one size.
double psnrBGRA(const PixelBuffer& a, const PixelBuffer& b);
// Over one plane of two buffers (rows of `width` bytes, `height` rows, own pitches).
double psnrPlane(const uint8_t* a, size_t pitchA, const uint8_t* b, size_t pitchB, int width, int height);

}  // namespace kavro::test
