// An image in memory: BGRA (one plane) or NV12 (luma plane + interleaved
// chroma plane), each plane with its own pitch. Buffers are shared by
// reference (PixelBufferRef) from capture or decode to the renderer; pixels
// are never copied along the way. A pool hands out buffers of one shape and
// takes their memory back when the last reference goes, so steady streaming
// allocates nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace kavro {

enum class PixelFormat { bgra, nv12 };

// How NV12 samples map to colour: range and matrix travel with the buffer to the renderer.
enum class ColorRange { full, video };
enum class ColorMatrix { bt709, bt601 };

class PixelBuffer {
  public:
    struct Plane {
        uint8_t* data = nullptr;
        size_t pitch = 0;  // bytes per row, at least the row's width in bytes
        int width = 0;     // in samples of the plane (NV12 chroma: width / 2 pairs)
        int height = 0;
    };

    // A buffer with its own memory; pitches rounded up to 64 bytes.
    static std::shared_ptr<PixelBuffer> make(PixelFormat format, int width, int height);
    // Wraps memory owned elsewhere (kept alive by `owner`).
    static std::shared_ptr<PixelBuffer> wrap(PixelFormat format, int width, int height,
                                             std::vector<Plane> planes, std::shared_ptr<void> owner);

    PixelFormat format() const { return format_; }
    int width() const { return width_; }
    int height() const { return height_; }
    size_t planeCount() const { return planes_.size(); }
    const Plane& plane(size_t index) const { return planes_[index]; }
    uint8_t* data(size_t index = 0) const { return planes_[index].data; }
    size_t pitch(size_t index = 0) const { return planes_[index].pitch; }

    ColorRange colorRange = ColorRange::full;
    ColorMatrix colorMatrix = ColorMatrix::bt709;

    PixelBuffer(PixelFormat format, int width, int height, std::vector<Plane> planes,
                std::shared_ptr<void> owner)
        : format_(format),
          width_(width),
          height_(height),
          planes_(std::move(planes)),
          owner_(std::move(owner)) {}

  private:
    PixelFormat format_;
    int width_;
    int height_;
    std::vector<Plane> planes_;
    std::shared_ptr<void> owner_;
};

using PixelBufferRef = std::shared_ptr<PixelBuffer>;

// The four-character code by which encoders name an input layout, first character in the top byte.
constexpr uint32_t fourCharCode(const char (&code)[5]) {
    return (static_cast<uint32_t>(static_cast<uint8_t>(code[0])) << 24) |
           (static_cast<uint32_t>(static_cast<uint8_t>(code[1])) << 16) |
           (static_cast<uint32_t>(static_cast<uint8_t>(code[2])) << 8) |
           static_cast<uint32_t>(static_cast<uint8_t>(code[3]));
}
inline constexpr uint32_t pixelFormatBGRA = fourCharCode("BGRA");
inline constexpr uint32_t pixelFormat420f = fourCharCode("420f");  // NV12, full range
inline constexpr uint32_t pixelFormat420v = fourCharCode("420v");  // NV12, video range
uint32_t pixelFormatFourCC(const PixelBuffer& buffer);

// Buffers of one format and size. acquire() reuses returned memory; at most
// `capacity` idle blocks are kept. Thread-safe; may outlive or be outlived by its buffers.
class PixelBufferPool {
  public:
    PixelBufferPool(PixelFormat format, int width, int height, size_t capacity = 4);

    PixelBufferRef acquire();
    PixelFormat format() const { return format_; }
    int width() const { return width_; }
    int height() const { return height_; }
    size_t idleCount() const;
    size_t allocationCount() const;

  private:
    struct Shared {
        std::mutex mutex;
        std::vector<std::unique_ptr<uint8_t[]>> idle;
        size_t capacity;
        size_t allocations = 0;
    };
    PixelFormat format_;
    int width_;
    int height_;
    std::shared_ptr<Shared> shared_;
};

// Layout of a buffer with 64-byte-aligned pitches: plane pitches, heights and byte offsets.
struct PixelBufferLayout {
    std::vector<size_t> pitches;
    std::vector<int> widths;
    std::vector<int> heights;
    std::vector<size_t> offsets;
    size_t totalBytes = 0;

    static PixelBufferLayout of(PixelFormat format, int width, int height);
};

}  // namespace kavro
