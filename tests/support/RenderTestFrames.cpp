#include "support/RenderTestFrames.h"

#include <algorithm>
#include <cmath>
#include <random>

#include "video_receive/VideoRenderModeFilters.h"

namespace kavro::test {

PixelBufferRef chartFrame(int width, int height) {
    auto buffer = PixelBuffer::make(PixelFormat::bgra, width, height);
    for (int y = 0; y < height; ++y) {
        uint8_t* row = buffer->data(0) + y * buffer->pitch(0);
        for (int x = 0; x < width; ++x) {
            uint8_t r = 250, g = 250, b = 250;
            if (y < height / 3) {
                if ((x % 7 == 2 || x % 7 == 3) && y % 11 < 8) r = g = b = 15;  // strokes
                if (x % 7 == 1 && y % 11 < 8) r = 255, g = 30, b = 30;         // red fringe
                if (x % 7 == 4 && y % 11 < 8) r = 30, g = 60, b = 255;         // blue fringe
            } else if (y < 2 * height / 3) {
                r = static_cast<uint8_t>(x * 255 / std::max(width - 1, 1));
                g = r;
                b = static_cast<uint8_t>(255 - r);
            } else {
                r = static_cast<uint8_t>((x / 5) % 2 ? 230 : 30);
                g = static_cast<uint8_t>((y / 3) % 2 ? 200 : 60);
                b = static_cast<uint8_t>(((x + y) / 4) % 2 ? 180 : 10);
            }
            row[x * 4] = b;
            row[x * 4 + 1] = g;
            row[x * 4 + 2] = r;
            row[x * 4 + 3] = 255;
        }
    }
    return buffer;
}

PixelBufferRef chartFrameNV12(int width, int height, ColorRange range, ColorMatrix matrix) {
    auto rgb = chartFrame(width, height);
    auto buffer = PixelBuffer::make(PixelFormat::nv12, width, height);
    buffer->colorRange = range;
    buffer->colorMatrix = matrix;
    const double kr = matrix == ColorMatrix::bt709 ? 0.2126 : 0.299;
    const double kb = matrix == ColorMatrix::bt709 ? 0.0722 : 0.114;
    const bool video = range == ColorRange::video;
    auto pixel = [&](int x, int y, int c) {
        return rgb->data(0)[std::min(y, height - 1) * rgb->pitch(0) + std::min(x, width - 1) * 4 + (2 - c)] /
               255.0;
    };
    auto toByte = [](double v) { return static_cast<uint8_t>(std::clamp(std::lround(v), 0L, 255L)); };
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const double luma = kr * pixel(x, y, 0) + (1 - kr - kb) * pixel(x, y, 1) + kb * pixel(x, y, 2);
            buffer->data(0)[y * buffer->pitch(0) + x] = toByte(video ? 16 + 219 * luma : 255 * luma);
        }
    }
    const auto& chroma = buffer->plane(1);
    for (int cy = 0; cy < chroma.height; ++cy) {
        for (int cx = 0; cx < chroma.width; ++cx) {
            double cb = 0, cr = 0;
            for (int j = 0; j < 2; ++j) {
                for (int i = 0; i < 2; ++i) {
                    const int x = 2 * cx + i, y = 2 * cy + j;
                    const double r = pixel(x, y, 0), g = pixel(x, y, 1), b = pixel(x, y, 2);
                    const double luma = kr * r + (1 - kr - kb) * g + kb * b;
                    cb += (b - luma) / (2 * (1 - kb)) / 4;
                    cr += (r - luma) / (2 * (1 - kr)) / 4;
                }
            }
            const double scale = video ? 224 : 255;
            chroma.data[cy * chroma.pitch + cx * 2] = toByte(128 + scale * cb);
            chroma.data[cy * chroma.pitch + cx * 2 + 1] = toByte(128 + scale * cr);
        }
    }
    return buffer;
}

platform::VideoDrawRequest drawRequestFor(VideoRenderMode mode, const PixelBufferRef& buffer,
                                          int drawableWidth, int drawableHeight) {
    const Size source{static_cast<double>(buffer->width()), static_cast<double>(buffer->height())};
    const Size drawable{static_cast<double>(drawableWidth), static_cast<double>(drawableHeight)};
    auto plan = makeScalePlan(mode, source, drawable, drawable, 1.0);
    if (!plan) return {buffer, {}, {}, {}, true, drawableWidth, drawableHeight};
    VideoRenderFallbackFlags flags;
    return makeDrawRequest(*plan, buffer, drawableWidth, drawableHeight, platform::VideoKernelSet::all(),
                           flags);
}

ReferenceImage randomReferenceImage(int width, int height, unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> value(0, 1);
    ReferenceImage image = ReferenceImage::filled(width, height, 0, 0, 0);
    for (float& v : image.rgb) v = value(random);
    return image;
}

}  // namespace kavro::test
