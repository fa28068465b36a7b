// The "MF44" four-tile container and its tile codec: one BGRA frame as four
// JPEG 4:4:4 quadrants, coded four at a time. Plain functions, callable from any
// thread at once; every failure returns nothing (false for validation), never logs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "model/Bytes.h"
#include "model/PixelBuffer.h"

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

// Header and length rules only; stores the size through the given pointers on success.
bool mf444ValidateContainer(ByteView bytes, int32_t* widthOut = nullptr, int32_t* heightOut = nullptr);

// A new BGRA buffer (from `pool` when it has the frame's shape), or nothing. An
// expected size of 0 or below accepts any size up to the decode limit.
PixelBufferRef mf444DecodeToPixelBuffer(ByteView bytes, int32_t expectedWidth, int32_t expectedHeight,
                                        double* decodeMillisecondsOut = nullptr,
                                        PixelBufferPool* pool = nullptr);

}  // namespace kavro
