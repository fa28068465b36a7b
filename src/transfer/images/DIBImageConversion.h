// Windows clipboard bitmaps (a DIB: information header, optional masks and
// colour table, pixel rows, no file header) to PNG. The BMP file header is
// built as the counterpart's format defines it, then the pixels are read by
// our own decoder: BI_RGB at 1, 4, 8, 16, 24 and 32 bits, BI_BITFIELDS (3) and
// alpha bit fields (6) at 16 and 32 bits, colour tables up to 8 bits, rows
// bottom-up or top-down. Every size and offset is checked in 64-bit
// arithmetic against the bytes given, and the dimensions are bounded, before
// anything is allocated. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "model/Bytes.h"
#include "transfer/images/PNGImage.h"

namespace kavro {

struct DIBLimits {
    static constexpr int64_t maximumSide = 32768;
    static constexpr int64_t maximumPixels = int64_t{1} << 25;
};

// The DIB behind a 14-byte BMP file header; none for a header that does not fit its bytes.
std::optional<Bytes> buildBMPFromDIB(ByteView dib);

// The picture of a BMP file; none, with the reason, for anything not listed above.
std::optional<RGBAImage> decodeBMP(ByteView bmp, std::string* failure = nullptr);

// PNG data of a DIB; none, with the reason, when it cannot be read.
std::optional<Bytes> convertDIBToPNG(ByteView dib, std::string* failure = nullptr);

}  // namespace kavro
