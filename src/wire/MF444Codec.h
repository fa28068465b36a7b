// The "MF44" four-tile container and its tile codec: one BGRA frame as four
// JPEG 4:4:4 quadrants, coded four at a time. Plain functions, callable from any
// thread at once; every failure returns nothing (false for validation), never logs.
// The encoder reads only B, G and R: the fourth byte of a pixel may hold anything.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "model/Bytes.h"
#include "model/PixelBuffer.h"
#include "model/VideoFrames.h"

namespace kavro {

inline constexpr uint32_t mf44Magic = 0x3434464D;  // "MF44" in little-endian bytes
inline constexpr uint16_t mf44Version = 1;
inline constexpr size_t mf44HeaderSize = 36;
inline constexpr uint32_t mf44TileLengthLimit = 0x4000000;
// The decoder reserves memory only for frames up to this size in each direction,
// whatever the container or the packet header claims.
inline constexpr int32_t mf44DecodeDimensionLimit = 8192;
inline constexpr int32_t mf444EncoderQuality = 90;

// A complete container for a BGRA buffer of even size, or nothing. The time
// output is set to 0 first and, on success only, to the encoding time in ms.
std::optional<Bytes> mf444EncodePixelBuffer(const PixelBuffer* pixelBuffer, int32_t quality,
                                            double* encodeMillisecondsOut = nullptr);

// Tiles as bits in container order: 1 top-left, 2 top-right, 4 bottom-left, 8 bottom-right.
using MF444TileSet = uint8_t;
inline constexpr MF444TileSet mf444AllTiles = 0xF;

// The tiles of a width x height picture that the changed rectangles reach
// (clipped to the picture); none means unknown, so every tile.
MF444TileSet mf444TilesTouched(int64_t width, int64_t height,
                               const std::optional<std::vector<PixelRegion>>& changedRegions);

// Encodes like mf444EncodePixelBuffer but keeps the compressed tiles, so the
// next frame compresses only the tiles it names as changed and copies the
// others, as long as size and quality stay the same (else every tile is
// compressed). The container is byte for byte the one a full encode gives when
// the unnamed tiles' pixels are indeed unchanged. A failure forgets every tile.
// One thread at a time per cache; caches on several threads may run at once.
class MF444TileCache {
  public:
    MF444TileCache();
    ~MF444TileCache();
    MF444TileCache(const MF444TileCache&) = delete;
    MF444TileCache& operator=(const MF444TileCache&) = delete;

    std::optional<Bytes> encode(const PixelBuffer* pixelBuffer, int32_t quality, MF444TileSet changedTiles,
                                double* encodeMillisecondsOut = nullptr);
    void clear();
    // The tiles the last successful encode compressed (the rest were copied).
    MF444TileSet lastCompressedTiles() const { return lastCompressed_; }

  private:
    struct Tile;
    std::array<std::unique_ptr<Tile>, 4> tiles_;
    int width_ = 0;
    int height_ = 0;
    int32_t quality_ = 0;
    bool valid_ = false;
    MF444TileSet lastCompressed_ = 0;
};

// Header and length rules only; stores the size through the given pointers on success.
bool mf444ValidateContainer(ByteView bytes, int32_t* widthOut = nullptr, int32_t* heightOut = nullptr);

// A new BGRA buffer (from `pool` when it has the frame's shape), or nothing. An
// expected size of 0 or below accepts any size up to the decode limit.
PixelBufferRef mf444DecodeToPixelBuffer(ByteView bytes, int32_t expectedWidth, int32_t expectedHeight,
                                        double* decodeMillisecondsOut = nullptr,
                                        PixelBufferPool* pool = nullptr);

// Decodes like mf444DecodeToPixelBuffer but keeps the last container and its
// picture, so a tile whose compressed bytes equal the last container's tile is
// copied from the last picture instead of decoded: the picture is the one a full
// decode gives. The pictures it returns must only be read. A failure forgets
// the last picture. One thread at a time per cache.
class MF444TileDecodeCache {
  public:
    // keepLast false: a one-shot decode that keeps nothing.
    explicit MF444TileDecodeCache(bool keepLast = true) : keepLast_(keepLast) {}
    PixelBufferRef decode(ByteView bytes, int32_t expectedWidth, int32_t expectedHeight,
                          double* decodeMillisecondsOut = nullptr, PixelBufferPool* pool = nullptr);
    void clear();
    // The tiles the last successful decode decompressed (the rest were copied).
    MF444TileSet lastDecodedTiles() const { return lastDecoded_; }

  private:
    bool keepLast_;
    Bytes container_;
    PixelBufferRef picture_;
    MF444TileSet lastDecoded_ = 0;
};

}  // namespace kavro
