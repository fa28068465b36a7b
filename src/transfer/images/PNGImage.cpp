#include "transfer/images/PNGImage.h"

#include <png.h>

#include <algorithm>
#include <cstring>

namespace kavro {

std::optional<Bytes> encodePNG(const RGBAImage& image, std::string* failure) {
    const size_t pixels = static_cast<size_t>(image.width) * static_cast<size_t>(image.height);
    if (image.width <= 0 || image.height <= 0 || image.width > PNG_UINT_31_MAX ||
        image.height > PNG_UINT_31_MAX || image.rgba.size() != pixels * 4) {
        if (failure) *failure = "invalid picture size";
        return std::nullopt;
    }
    bool opaque = true;
    for (size_t i = 3; i < image.rgba.size(); i += 4) {
        if (image.rgba[i] != 255) {
            opaque = false;
            break;
        }
    }
    Bytes rgb;
    const Bytes* source = &image.rgba;
    if (opaque) {
        rgb.resize(pixels * 3);
        for (size_t i = 0; i < pixels; ++i) std::memcpy(&rgb[i * 3], &image.rgba[i * 4], 3);
        source = &rgb;
    }

    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    png.width = static_cast<png_uint_32>(image.width);
    png.height = static_cast<png_uint_32>(image.height);
    png.format = opaque ? PNG_FORMAT_RGB : PNG_FORMAT_RGBA;
    png.flags = PNG_IMAGE_FLAG_FAST;
    png_alloc_size_t size = 0;
    if (!png_image_write_to_memory(&png, nullptr, &size, 0, source->data(), 0, nullptr)) {
        if (failure) *failure = std::string("PNG encoding failed: ") + png.message;
        png_image_free(&png);
        return std::nullopt;
    }
    Bytes out(size);
    if (!png_image_write_to_memory(&png, out.data(), &size, 0, source->data(), 0, nullptr)) {
        if (failure) *failure = std::string("PNG encoding failed: ") + png.message;
        png_image_free(&png);
        return std::nullopt;
    }
    out.resize(size);
    return out;
}

std::optional<RGBAImage> decodePNG(ByteView bytes) {
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    if (bytes.empty() || !png_image_begin_read_from_memory(&png, bytes.data(), bytes.size())) {
        png_image_free(&png);
        return std::nullopt;
    }
    // Only tests and benchmarks read PNG; still no more than 2^28 pixels.
    if (static_cast<uint64_t>(png.width) * png.height > (uint64_t{1} << 28)) {
        png_image_free(&png);
        return std::nullopt;
    }
    png.format = PNG_FORMAT_RGBA;
    RGBAImage image;
    image.width = png.width;
    image.height = png.height;
    image.rgba.resize(PNG_IMAGE_SIZE(png));
    if (!png_image_finish_read(&png, nullptr, image.rgba.data(), 0, nullptr)) {
        png_image_free(&png);
        return std::nullopt;
    }
    return image;
}

}  // namespace kavro
