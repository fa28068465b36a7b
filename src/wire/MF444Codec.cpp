#include "wire/MF444Codec.h"

#include <turbojpeg.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <latch>
#include <memory>
#include <mutex>

#include "base/ThreadPoolExecutor.h"
#include "wire/LittleEndian.h"

namespace kavro {

namespace {

constexpr int tileCount = 4;

double millisecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// One TurboJPEG handle per tile index, used only under its mutex, for the life of
// the process; the output buffers belong to the caller (a tile cache).
struct CompressorSlot {
    std::mutex mutex;
    tjhandle handle = nullptr;
};
struct DecompressorSlot {
    std::mutex mutex;
    tjhandle handle = nullptr;
};

// A call that fails can leave a TurboJPEG handle in a state where its next
// header read reports a 0 x 0 image; a corrupt tile from the peer must not cost
// the next good frame, so a failed handle is replaced (under its mutex).
void replaceAfterFailure(tjhandle& handle, tjhandle (*init)()) {
    if (handle) tjDestroy(handle);
    handle = init();
}

std::array<CompressorSlot, tileCount>& compressors() {
    static std::array<CompressorSlot, tileCount> slots;
    static std::once_flag once;
    std::call_once(once, [] {
        for (auto& slot : slots) slot.handle = tjInitCompress();
    });
    return slots;
}

std::array<DecompressorSlot, tileCount>& decompressors() {
    static std::array<DecompressorSlot, tileCount> slots;
    static std::once_flag once;
    std::call_once(once, [] {
        for (auto& slot : slots) slot.handle = tjInitDecompress();
    });
    return slots;
}

// Runs tile(i) for the given tiles at once: the first on the caller (one of
// `callerFirst` when it names any: the slow one), the others on the pool, and
// returns when all are done (a single tile never leaves the caller's thread).
// The caller then runs itself any tile no pool thread has started yet, so a
// busy pool costs no wait for a wake-up. Pool tasks never wait, so concurrent
// callers cannot deadlock.
template <typename Body>
void forEachTileInParallel(ThreadPoolExecutor& pool, MF444TileSet tiles, const Body& tile,
                           MF444TileSet callerFirst = 0) {
    std::array<int, tileCount> indices{};
    int count = 0;
    for (int i = 0; i < tileCount; ++i) {
        if ((tiles & callerFirst) & (1u << i)) indices[count++] = i;
    }
    for (int i = 0; i < tileCount; ++i) {
        if ((tiles & ~callerFirst) & (1u << i)) indices[count++] = i;
    }
    if (count == 0) return;
    std::array<std::atomic<bool>, tileCount> started{};
    auto claim = [&](int k) {
        if (!started[k].exchange(true)) tile(indices[k]);
    };
    std::latch done(count - 1);
    for (int k = 1; k < count; ++k) {
        pool.post([&claim, &done, k] {
            claim(k);
            done.count_down();
        });
    }
    for (int k = 0; k < count; ++k) claim(k);
    done.wait();
}

// Whether [begin, begin + length) meets [lowest, limit), without overflow for any int64 values.
bool overlaps(int64_t begin, int64_t length, int64_t lowest, int64_t limit) {
    if (length <= 0) return false;
    const __int128 end = static_cast<__int128>(begin) + length;
    return begin < limit && end > lowest;
}

// The workers read the system clock; it is created first so that it is destroyed
// after the pools have joined their threads at exit.
ThreadPoolExecutor& encodePool() {
    (void)systemClock();
    static ConcurrentQueue pool("com.kavro.mf444.encode", tileCount - 1);
    return pool;
}
ThreadPoolExecutor& decodePool() {
    (void)systemClock();
    static ConcurrentQueue pool("com.kavro.mf444.decode", tileCount - 1);
    return pool;
}

}  // namespace

MF444TileSet mf444TilesTouched(int64_t width, int64_t height,
                               const std::optional<std::vector<PixelRegion>>& changedRegions) {
    if (!changedRegions) return mf444AllTiles;
    const int64_t tileWidth = width / 2;
    const int64_t tileHeight = height / 2;
    MF444TileSet touched = 0;
    for (const auto& region : *changedRegions) {
        for (int i = 0; i < tileCount; ++i) {
            const int64_t left = (i % 2) * tileWidth;
            const int64_t top = (i / 2) * tileHeight;
            if (overlaps(region.x, region.width, left, left + tileWidth) &&
                overlaps(region.y, region.height, top, top + tileHeight)) {
                touched |= static_cast<MF444TileSet>(1u << i);
            }
        }
    }
    return touched;
}

struct MF444TileCache::Tile {
    std::unique_ptr<unsigned char[]> buffer;  // TurboJPEG's worst case for the tile size
    unsigned long capacity = 0;
    unsigned long size = 0;
};

MF444TileCache::MF444TileCache() {
    for (auto& tile : tiles_) tile = std::make_unique<Tile>();
}
MF444TileCache::~MF444TileCache() = default;

void MF444TileCache::clear() {
    valid_ = false;
}

std::optional<Bytes> MF444TileCache::encode(const PixelBuffer* pixelBuffer, int32_t quality,
                                            MF444TileSet changedTiles, double* encodeMillisecondsOut) {
    if (encodeMillisecondsOut) *encodeMillisecondsOut = 0;
    const bool kept = valid_;
    valid_ = false;
    if (!pixelBuffer || pixelBuffer->format() != PixelFormat::bgra) return std::nullopt;
    if (quality < 1 || quality > 100) return std::nullopt;
    const int width = pixelBuffer->width();
    const int height = pixelBuffer->height();
    if (width < 1 || height < 1 || width % 2 != 0 || height % 2 != 0) return std::nullopt;
    const int tileWidth = width / 2;
    const int tileHeight = height / 2;
    const unsigned long capacity = tjBufSize(tileWidth, tileHeight, TJSAMP_444);
    if (capacity == static_cast<unsigned long>(-1) || capacity > mf44TileLengthLimit) return std::nullopt;

    const auto start = std::chrono::steady_clock::now();
    MF444TileSet compress = changedTiles & mf444AllTiles;
    if (!kept || width != width_ || height != height_ || quality != quality_) compress = mf444AllTiles;
    const uint8_t* base = pixelBuffer->data(0);
    const size_t pitch = pixelBuffer->pitch(0);
    std::array<bool, tileCount> compressed{};

    forEachTileInParallel(encodePool(), compress, [&](int i) {
        Tile& tile = *tiles_[i];
        if (tile.capacity < capacity) {
            tile.buffer.reset(new unsigned char[capacity]);
            tile.capacity = capacity;
        }
        const uint8_t* source = base + static_cast<size_t>(i % 2) * tileWidth * 4 +
                                static_cast<size_t>(i / 2) * tileHeight * pitch;
        auto& slot = compressors()[i];
        std::lock_guard lock(slot.mutex);
        if (!slot.handle) return;
        unsigned char* output = tile.buffer.get();
        unsigned long size = tile.capacity;
        // TurboJPEG reads B, G and R only, so capture need not make alpha opaque.
        const int status =
            tjCompress2(slot.handle, source, tileWidth, static_cast<int>(pitch), tileHeight, TJPF_BGRA,
                        &output, &size, TJSAMP_444, quality, TJFLAG_FASTDCT | TJFLAG_NOREALLOC);
        if (status != 0) {
            replaceAfterFailure(slot.handle, tjInitCompress);
            return;
        }
        if (output != tile.buffer.get() || size < 1 || size > tile.capacity) return;
        tile.size = size;
        compressed[i] = true;
    });

    size_t total = mf44HeaderSize;
    for (int i = 0; i < tileCount; ++i) {
        if ((compress & (1u << i)) && !compressed[i]) return std::nullopt;
        total += tiles_[i]->size;
    }
    Bytes container;
    container.reserve(total);
    appendUInt32LE(container, mf44Magic);
    appendUInt16LE(container, mf44Version);
    appendUInt16LE(container, static_cast<uint16_t>(mf44HeaderSize));
    appendUInt32LE(container, static_cast<uint32_t>(width));
    appendUInt32LE(container, static_cast<uint32_t>(height));
    appendUInt16LE(container, 2);
    appendUInt16LE(container, 2);
    for (const auto& tile : tiles_) appendUInt32LE(container, static_cast<uint32_t>(tile->size));
    for (const auto& tile : tiles_)
        container.insert(container.end(), tile->buffer.get(), tile->buffer.get() + tile->size);
    width_ = width;
    height_ = height;
    quality_ = quality;
    valid_ = true;
    lastCompressed_ = compress;
    if (encodeMillisecondsOut) *encodeMillisecondsOut = millisecondsSince(start);
    return container;
}

std::optional<Bytes> mf444EncodePixelBuffer(const PixelBuffer* pixelBuffer, int32_t quality,
                                            double* encodeMillisecondsOut) {
    MF444TileCache cache;
    return cache.encode(pixelBuffer, quality, mf444AllTiles, encodeMillisecondsOut);
}

bool mf444ValidateContainer(ByteView bytes, int32_t* widthOut, int32_t* heightOut) {
    if (bytes.data() == nullptr || bytes.size() < mf44HeaderSize) return false;
    if (readUInt32LE(bytes, 0) != mf44Magic || readUInt16LE(bytes, 4) != mf44Version ||
        readUInt16LE(bytes, 6) != mf44HeaderSize || readUInt16LE(bytes, 16) != 2 ||
        readUInt16LE(bytes, 18) != 2) {
        return false;
    }
    const auto width = static_cast<int32_t>(readUInt32LE(bytes, 8));
    const auto height = static_cast<int32_t>(readUInt32LE(bytes, 12));
    if (width <= 0 || height <= 0 || width % 2 != 0 || height % 2 != 0) return false;
    size_t offset = mf44HeaderSize;
    for (int i = 0; i < tileCount; ++i) {
        const uint32_t length = readUInt32LE(bytes, 20 + 4 * i);
        if (length == 0 || length > mf44TileLengthLimit || length > bytes.size() - offset) return false;
        offset += length;
    }
    if (offset != bytes.size()) return false;
    if (widthOut) *widthOut = width;
    if (heightOut) *heightOut = height;
    return true;
}

PixelBufferRef mf444DecodeToPixelBuffer(ByteView bytes, int32_t expectedWidth, int32_t expectedHeight,
                                        double* decodeMillisecondsOut, PixelBufferPool* pool) {
    MF444TileDecodeCache cache(false);
    return cache.decode(bytes, expectedWidth, expectedHeight, decodeMillisecondsOut, pool);
}

void MF444TileDecodeCache::clear() {
    container_.clear();
    picture_.reset();
}

PixelBufferRef MF444TileDecodeCache::decode(ByteView bytes, int32_t expectedWidth, int32_t expectedHeight,
                                            double* decodeMillisecondsOut, PixelBufferPool* pool) {
    if (decodeMillisecondsOut) *decodeMillisecondsOut = 0;
    // Whatever happens below, only a picture decoded from this container may be kept.
    PixelBufferRef previous = std::move(picture_);
    Bytes previousContainer = std::move(container_);
    container_.clear();
    int32_t width = 0;
    int32_t height = 0;
    if (!mf444ValidateContainer(bytes, &width, &height)) return nullptr;
    if ((expectedWidth > 0 && expectedWidth != width) || (expectedHeight > 0 && expectedHeight != height)) {
        return nullptr;
    }
    if (width > mf44DecodeDimensionLimit || height > mf44DecodeDimensionLimit) return nullptr;

    const auto start = std::chrono::steady_clock::now();
    const int tileWidth = width / 2;
    const int tileHeight = height / 2;
    std::array<ByteView, tileCount> tiles;
    size_t offset = mf44HeaderSize;
    for (int i = 0; i < tileCount; ++i) {
        const uint32_t length = readUInt32LE(bytes, 20 + 4 * i);
        tiles[i] = bytes.subspan(offset, length);
        offset += length;
    }
    // A tile whose bytes the last picture was decoded from is copied from it.
    MF444TileSet decode = mf444AllTiles;
    if (previous && previous->width() == width && previous->height() == height &&
        previous->format() == PixelFormat::bgra && !previousContainer.empty()) {
        const ByteView last(previousContainer);
        size_t lastOffset = mf44HeaderSize;
        for (int i = 0; i < tileCount; ++i) {
            const uint32_t length = readUInt32LE(last, 20 + 4 * i);
            if (length == tiles[i].size() &&
                std::memcmp(last.data() + lastOffset, tiles[i].data(), length) == 0)
                decode &= static_cast<MF444TileSet>(~(1u << i));
            lastOffset += length;
        }
    }

    // Every tile must announce the right size and sampling before any memory is
    // reserved for the frame.
    auto& slots = decompressors();
    for (int i = 0; i < tileCount; ++i) {
        auto& slot = slots[i];
        std::lock_guard lock(slot.mutex);
        if (!slot.handle) return nullptr;
        int jpegWidth = 0;
        int jpegHeight = 0;
        int subsampling = -1;
        int colorspace = 0;
        if (tjDecompressHeader3(slot.handle, tiles[i].data(), tiles[i].size(), &jpegWidth, &jpegHeight,
                                &subsampling, &colorspace) != 0) {
            replaceAfterFailure(slot.handle, tjInitDecompress);
            return nullptr;
        }
        if (jpegWidth != tileWidth || jpegHeight != tileHeight || subsampling != TJSAMP_444) return nullptr;
    }

    PixelBufferRef output;
    if (pool && pool->format() == PixelFormat::bgra && pool->width() == width && pool->height() == height) {
        output = pool->acquire();
    } else {
        output = PixelBuffer::make(PixelFormat::bgra, width, height);
    }
    if (!output) return nullptr;
    output->colorRange = ColorRange::full;
    uint8_t* base = output->data(0);
    const size_t pitch = output->pitch(0);
    std::array<bool, tileCount> decoded{};

    forEachTileInParallel(
        decodePool(), mf444AllTiles,
        [&](int i) {
            const size_t left = static_cast<size_t>(i % 2) * tileWidth * 4;
            const size_t top = static_cast<size_t>(i / 2) * tileHeight;
            uint8_t* destination = base + top * pitch + left;
            if (!(decode & (1u << i))) {
                const size_t sourcePitch = previous->pitch(0);
                const uint8_t* source = previous->data(0) + top * sourcePitch + left;
                for (int row = 0; row < tileHeight; ++row) {
                    std::memcpy(destination + row * pitch, source + row * sourcePitch,
                                static_cast<size_t>(tileWidth) * 4);
                }
                decoded[i] = true;
                return;
            }
            auto& slot = slots[i];
            std::lock_guard lock(slot.mutex);
            if (!slot.handle) return;
            decoded[i] = tjDecompress2(slot.handle, tiles[i].data(), tiles[i].size(), destination, tileWidth,
                                       static_cast<int>(pitch), tileHeight, TJPF_BGRA, TJFLAG_FASTDCT) == 0;
            if (!decoded[i]) replaceAfterFailure(slot.handle, tjInitDecompress);
        },
        decode);

    for (bool ok : decoded) {
        if (!ok) return nullptr;
    }
    lastDecoded_ = decode;
    if (keepLast_) {
        picture_ = output;
        previousContainer.assign(bytes.begin(), bytes.end());
        container_ = std::move(previousContainer);
    }
    if (decodeMillisecondsOut) *decodeMillisecondsOut = millisecondsSince(start);
    return output;
}

}  // namespace kavro
