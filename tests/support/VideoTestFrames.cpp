#include "support/VideoTestFrames.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

namespace kavro::test {

namespace {

uint8_t clampByte(double value) {
    return static_cast<uint8_t>(std::clamp(std::lround(value), 0L, 255L));
}

uint32_t hash(uint32_t x) {
    x ^= x >> 16;
    x *= 0x7feb352d;
    x ^= x >> 15;
    x *= 0x846ca68b;
    x ^= x >> 16;
    return x;
}

// R, G, B of the desktop picture at (x, y).
std::array<uint8_t, 3> desktopPixel(int x, int y, int width, int height, int phase) {
    // Wallpaper: a diagonal gradient.
    std::array<uint8_t, 3> rgb = {static_cast<uint8_t>(40 + 80 * x / width),
                                  static_cast<uint8_t>(60 + 90 * y / height),
                                  static_cast<uint8_t>(150 + 60 * (x + y) / (width + height))};
    // Three windows: title bar, white body with lines of small glyphs.
    struct Window {
        int left, top, right, bottom;
    };
    const Window windows[] = {{width / 16 + phase, height / 10, width / 2 + phase, height * 3 / 4},
                              {width * 9 / 20, height / 5, width * 15 / 16, height * 9 / 10},
                              {width / 5, height * 5 / 8, width * 3 / 5, height * 19 / 20}};
    for (const auto& w : windows) {
        if (x < w.left || x >= w.right || y < w.top || y >= w.bottom) continue;
        const int localX = x - w.left;
        const int localY = y - w.top;
        if (localY < 28) {
            rgb = {225, 225, 228};
            continue;
        }
        rgb = {252, 252, 252};
        const int cellX = localX / 7;
        const int cellY = (localY - 28) / 16;
        const int inX = localX % 7;
        const int inY = (localY - 28) % 16;
        // Glyphs of up to five strokes, with a grey fringe beside the vertical ones as font smoothing leaves.
        const uint32_t glyph = hash(cellX * 131 + cellY * 7919);
        if (glyph % 9 == 0 || inY < 3 || inY > 12 || inX > 5) continue;
        const bool left = glyph & 2, right = glyph & 4, top = glyph & 8, middle = glyph & 16,
                   bottom = glyph & 32;
        const bool dark = (left && inX == 0) || (right && inX == 4) ||
                          (inX <= 4 && ((top && inY == 3) || (middle && inY == 7) || (bottom && inY == 12)));
        const bool fringe = (left && inX == 1) || (right && inX == 5);
        if (dark) {
            rgb = {30, 30, 34};
        } else if (fringe) {
            rgb = {150, 150, 156};
        }
    }
    return rgb;
}

std::shared_ptr<PixelBuffer> bgraWithPitch(int width, int height, size_t pitch) {
    std::shared_ptr<uint8_t[]> memory(new uint8_t[pitch * height]());
    std::vector<PixelBuffer::Plane> planes = {{memory.get(), pitch, width, height}};
    return PixelBuffer::wrap(PixelFormat::bgra, width, height, std::move(planes), memory);
}

}  // namespace

std::array<uint8_t, 4> quadrantColour(int quadrant) {
    static const std::array<uint8_t, 4> colours[4] = {
        {20, 30, 220, 255},   // red
        {30, 200, 40, 255},   // green
        {210, 60, 30, 255},   // blue
        {40, 220, 230, 255},  // yellow
    };
    return colours[quadrant];
}

PixelBufferRef makeQuadrantFrame(int width, int height) {
    auto buffer = PixelBuffer::make(PixelFormat::bgra, width, height);
    for (int y = 0; y < height; ++y) {
        uint8_t* row = buffer->data(0) + y * buffer->pitch(0);
        for (int x = 0; x < width; ++x) {
            const int quadrant = (x >= width / 2 ? 1 : 0) + (y >= height / 2 ? 2 : 0);
            std::copy_n(quadrantColour(quadrant).data(), 4, row + 4 * x);
        }
    }
    return buffer;
}

PixelBufferRef makeGradientFrame(int width, int height, size_t pitch) {
    auto buffer = bgraWithPitch(width, height, pitch);
    for (int y = 0; y < height; ++y) {
        uint8_t* row = buffer->data(0) + y * pitch;
        for (int x = 0; x < width; ++x) {
            row[4 * x + 0] = static_cast<uint8_t>(255 * x / std::max(1, width - 1));
            row[4 * x + 1] = static_cast<uint8_t>(255 * y / std::max(1, height - 1));
            row[4 * x + 2] = static_cast<uint8_t>(128 + 100 * std::sin((x + y) / 9.0));
            row[4 * x + 3] = 255;
        }
    }
    return buffer;
}

PixelBufferRef makeDesktopFrame(int width, int height, int phase) {
    auto buffer = PixelBuffer::make(PixelFormat::bgra, width, height);
    for (int y = 0; y < height; ++y) {
        uint8_t* row = buffer->data(0) + y * buffer->pitch(0);
        for (int x = 0; x < width; ++x) {
            auto rgb = desktopPixel(x, y, width, height, phase);
            row[4 * x + 0] = rgb[2];
            row[4 * x + 1] = rgb[1];
            row[4 * x + 2] = rgb[0];
            row[4 * x + 3] = 255;
        }
    }
    return buffer;
}

PixelBufferRef makeDesktopFrameNV12(int width, int height, int phase) {
    auto buffer = PixelBuffer::make(PixelFormat::nv12, width, height);
    buffer->colorRange = ColorRange::full;
    buffer->colorMatrix = ColorMatrix::bt709;
    auto yuv = [&](int x, int y) {
        auto rgb = desktopPixel(x, y, width, height, phase);
        const double r = rgb[0], g = rgb[1], b = rgb[2];
        const double luma = 0.2126 * r + 0.7152 * g + 0.0722 * b;
        return std::array<double, 3>{luma, (b - luma) / 1.8556 + 128, (r - luma) / 1.5748 + 128};
    };
    for (int y = 0; y < height; ++y) {
        uint8_t* row = buffer->data(0) + y * buffer->pitch(0);
        for (int x = 0; x < width; ++x) row[x] = clampByte(yuv(x, y)[0]);
    }
    for (int y = 0; y < height / 2; ++y) {
        uint8_t* row = buffer->data(1) + y * buffer->pitch(1);
        for (int x = 0; x < width / 2; ++x) {
            double cb = 0;
            double cr = 0;
            for (int dy = 0; dy < 2; ++dy) {
                for (int dx = 0; dx < 2; ++dx) {
                    auto value = yuv(2 * x + dx, 2 * y + dy);
                    cb += value[1];
                    cr += value[2];
                }
            }
            row[2 * x] = clampByte(cb / 4);
            row[2 * x + 1] = clampByte(cr / 4);
        }
    }
    return buffer;
}

PixelBufferRef copyBGRAFrame(const PixelBuffer& source) {
    auto copy = PixelBuffer::make(PixelFormat::bgra, source.width(), source.height());
    for (int y = 0; y < source.height(); ++y) {
        std::memcpy(copy->data(0) + y * copy->pitch(0), source.data(0) + y * source.pitch(0),
                    static_cast<size_t>(source.width()) * 4);
    }
    return copy;
}

std::array<uint8_t, 4> pixelAt(const PixelBuffer& buffer, int x, int y) {
    const uint8_t* p = buffer.data(0) + y * buffer.pitch(0) + 4 * x;
    return {p[0], p[1], p[2], p[3]};
}

size_t differingBytes(const PixelBuffer& a, const PixelBuffer& b) {
    if (a.format() != b.format() || a.width() != b.width() || a.height() != b.height()) return SIZE_MAX;
    size_t differing = 0;
    for (size_t plane = 0; plane < a.planeCount(); ++plane) {
        // BGRA: 4 bytes a pixel; NV12 chroma: 2 bytes a sample pair.
        const size_t sampleBytes = a.format() == PixelFormat::bgra ? 4 : plane == 1 ? 2 : 1;
        const size_t rowBytes = static_cast<size_t>(a.plane(plane).width) * sampleBytes;
        for (int y = 0; y < a.plane(plane).height; ++y) {
            const uint8_t* rowA = a.data(plane) + static_cast<size_t>(y) * a.pitch(plane);
            const uint8_t* rowB = b.data(plane) + static_cast<size_t>(y) * b.pitch(plane);
            for (size_t i = 0; i < rowBytes; ++i) differing += rowA[i] != rowB[i];
        }
    }
    return differing;
}

double psnrPlane(const uint8_t* a, size_t pitchA, const uint8_t* b, size_t pitchB, int width, int height) {
    double squared = 0;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const double d = static_cast<double>(a[y * pitchA + x]) - b[y * pitchB + x];
            squared += d * d;
        }
    }
    const double mse = squared / (static_cast<double>(width) * height);
    return mse == 0 ? std::numeric_limits<double>::infinity() : 10 * std::log10(255.0 * 255.0 / mse);
}

double psnrBGRA(const PixelBuffer& a, const PixelBuffer& b) {
    double squared = 0;
    for (int y = 0; y < a.height(); ++y) {
        for (int x = 0; x < a.width(); ++x) {
            auto pa = pixelAt(a, x, y);
            auto pb = pixelAt(b, x, y);
            for (int c = 0; c < 3; ++c) {
                const double d = static_cast<double>(pa[c]) - pb[c];
                squared += d * d;
            }
        }
    }
    const double mse = squared / (3.0 * a.width() * a.height());
    return mse == 0 ? std::numeric_limits<double>::infinity() : 10 * std::log10(255.0 * 255.0 / mse);
}

}  // namespace kavro::test
