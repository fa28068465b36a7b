// PNG encoding and decoding of 8-bit RGBA pictures (libpng). Pure functions
// of their arguments; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "model/Bytes.h"

namespace kavro {

struct RGBAImage {
    int64_t width = 0;
    int64_t height = 0;
    Bytes rgba;  // rows top first, 4 bytes per pixel, no padding

    const uint8_t* pixel(int64_t x, int64_t y) const {
        return &rgba[static_cast<size_t>((y * width + x) * 4)];
    }
    bool operator==(const RGBAImage&) const = default;
};

// A PNG without an alpha channel when every pixel is opaque; none (with the
// reason) when libpng refuses the picture.
std::optional<Bytes> encodePNG(const RGBAImage& image, std::string* failure = nullptr);
std::optional<RGBAImage> decodePNG(ByteView png);

}  // namespace kavro
