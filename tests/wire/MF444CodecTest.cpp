#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <array>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <thread>

#include "support/VideoTestFrames.h"
#include "wire/MF444Codec.h"

namespace kavro::test {
namespace {

void putU32(std::vector<uint8_t>& bytes, size_t offset, uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}
void putU16(std::vector<uint8_t>& bytes, size_t offset, uint16_t value) {
    bytes[offset] = static_cast<uint8_t>(value);
    bytes[offset + 1] = static_cast<uint8_t>(value >> 8);
}

std::vector<uint8_t> jpegTile(int width, int height, int subsampling) {
    std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * 4, 0x80);
    tjhandle handle = tjInitCompress();
    unsigned char* output = nullptr;
    unsigned long size = 0;
    EXPECT_EQ(tjCompress2(handle, pixels.data(), width, width * 4, height, TJPF_BGRA, &output, &size,
                          subsampling, 90, 0),
              0);
    std::vector<uint8_t> jpeg(output, output + size);
    tjFree(output);
    tjDestroy(handle);
    return jpeg;
}

std::vector<uint8_t> assembleContainer(uint32_t width, uint32_t height,
                                       const std::array<std::vector<uint8_t>, 4>& tiles) {
    std::vector<uint8_t> bytes(36);
    putU32(bytes, 0, 0x3434464D);
    putU16(bytes, 4, 1);
    putU16(bytes, 6, 36);
    putU32(bytes, 8, width);
    putU32(bytes, 12, height);
    putU16(bytes, 16, 2);
    putU16(bytes, 18, 2);
    for (int i = 0; i < 4; ++i) {
        putU32(bytes, 20 + 4 * i, static_cast<uint32_t>(tiles[i].size()));
        bytes.insert(bytes.end(), tiles[i].begin(), tiles[i].end());
    }
    return bytes;
}

// Fills what of each region lies in the picture with noise (alpha too).
void scribble(PixelBuffer& buffer, const std::vector<PixelRegion>& regions, uint32_t seed) {
    std::mt19937 random(seed);
    for (const auto& r : regions) {
        const int64_t left = std::max<int64_t>(r.x, 0), top = std::max<int64_t>(r.y, 0);
        const int64_t right = std::min<int64_t>(r.x + r.width, buffer.width());
        const int64_t bottom = std::min<int64_t>(r.y + r.height, buffer.height());
        for (int64_t y = top; y < bottom; ++y) {
            for (int64_t x = left; x < right; ++x) {
                const uint32_t value = random();
                std::memcpy(buffer.data(0) + y * buffer.pitch(0) + x * 4, &value, 4);
            }
        }
    }
}

// The container as the codec built it before tiles were kept: each quadrant
// compressed on its own from BGRA with the fourth byte set to 255.
Bytes referenceContainer(const PixelBuffer& frame, int quality) {
    auto opaque = copyBGRAFrame(frame);
    for (int y = 0; y < opaque->height(); ++y) {
        for (int x = 0; x < opaque->width(); ++x) opaque->data(0)[y * opaque->pitch(0) + x * 4 + 3] = 255;
    }
    const int tileWidth = frame.width() / 2, tileHeight = frame.height() / 2;
    std::array<std::vector<uint8_t>, 4> tiles;
    tjhandle handle = tjInitCompress();
    for (int i = 0; i < 4; ++i) {
        const uint8_t* source =
            opaque->data(0) + (i % 2) * tileWidth * 4 + (i / 2) * tileHeight * opaque->pitch(0);
        unsigned char* output = nullptr;
        unsigned long size = 0;
        EXPECT_EQ(tjCompress2(handle, source, tileWidth, static_cast<int>(opaque->pitch(0)), tileHeight,
                              TJPF_BGRA, &output, &size, TJSAMP_444, quality, TJFLAG_FASTDCT),
                  0);
        tiles[i].assign(output, output + size);
        tjFree(output);
    }
    tjDestroy(handle);
    return assembleContainer(frame.width(), frame.height(), tiles);
}

TEST(MF444CodecTest, ContainerHeaderIsWrittenByteForByte) {
    auto frame = makeQuadrantFrame(32, 16);
    double milliseconds = -1;
    auto container = mf444EncodePixelBuffer(frame.get(), 90, &milliseconds);
    ASSERT_TRUE(container);
    EXPECT_GT(milliseconds, 0);
    const std::vector<uint8_t> fixed(container->begin(), container->begin() + 20);
    EXPECT_EQ(fixed,
              (std::vector<uint8_t>{'M', 'F', '4', '4', 1, 0, 36, 0, 32, 0, 0, 0, 16, 0, 0, 0, 2, 0, 2, 0}));
    size_t total = 36;
    for (int i = 0; i < 4; ++i) {
        uint32_t length = 0;
        std::memcpy(&length, container->data() + 20 + 4 * i, 4);
        // Every tile is a complete JPEG: SOI first.
        EXPECT_EQ((*container)[total], 0xFF);
        EXPECT_EQ((*container)[total + 1], 0xD8);
        total += length;
    }
    EXPECT_EQ(total, container->size());
    int32_t width = 0;
    int32_t height = 0;
    EXPECT_TRUE(mf444ValidateContainer(*container, &width, &height));
    EXPECT_EQ(width, 32);
    EXPECT_EQ(height, 16);
}

TEST(MF444CodecTest, ValidationRejectsEveryMutatedContainer) {
    auto valid = *mf444EncodePixelBuffer(makeQuadrantFrame(16, 16).get(), 90);
    struct Case {
        std::string name;
        std::function<void(std::vector<uint8_t>&)> mutate;
    };
    const std::vector<Case> cases = {
        {"header only (36 bytes)", [](auto& b) { b.resize(36); }},
        {"shorter than a header", [](auto& b) { b.resize(35); }},
        {"empty", [](auto& b) { b.clear(); }},
        {"magic", [](auto& b) { b[3] = 'X'; }},
        {"version 2", [](auto& b) { putU16(b, 4, 2); }},
        {"header size 40", [](auto& b) { putU16(b, 6, 40); }},
        {"columns 3", [](auto& b) { putU16(b, 16, 3); }},
        {"rows 1", [](auto& b) { putU16(b, 18, 1); }},
        {"width 0", [](auto& b) { putU32(b, 8, 0); }},
        {"height 0", [](auto& b) { putU32(b, 12, 0); }},
        {"width 0x80000000 (negative)", [](auto& b) { putU32(b, 8, 0x80000000); }},
        {"odd width", [](auto& b) { putU32(b, 8, 15); }},
        {"odd height", [](auto& b) { putU32(b, 12, 17); }},
        {"tile length 0", [](auto& b) { putU32(b, 24, 0); }},
        {"tile length above 64 MiB", [](auto& b) { putU32(b, 28, 0x4000001); }},
        {"tile running past the end", [](auto& b) { putU32(b, 32, 0xFFFFFF); }},
        {"one byte appended", [](auto& b) { b.push_back(0); }},
        {"last byte removed", [](auto& b) { b.pop_back(); }},
    };
    for (const auto& c : cases) {
        auto bytes = valid;
        c.mutate(bytes);
        int32_t width = -7;
        EXPECT_FALSE(mf444ValidateContainer(bytes, &width)) << c.name;
        EXPECT_EQ(width, -7) << c.name << ": nothing stored on failure";
        double milliseconds = -1;
        EXPECT_EQ(mf444DecodeToPixelBuffer(bytes, 0, 0, &milliseconds), nullptr) << c.name;
        EXPECT_EQ(milliseconds, 0) << c.name;
    }
    EXPECT_FALSE(mf444ValidateContainer(std::span<const uint8_t>()));
    EXPECT_TRUE(mf444ValidateContainer(valid));
}

TEST(MF444CodecTest, QuadrantColoursLandInTheirTilesAndJoinWithoutSeam) {
    const int width = 1920;
    const int height = 1080;
    auto frame = makeQuadrantFrame(width, height);
    auto container = mf444EncodePixelBuffer(frame.get(), 90);
    ASSERT_TRUE(container);
    auto decoded = mf444DecodeToPixelBuffer(*container, width, height);
    ASSERT_TRUE(decoded);
    ASSERT_EQ(decoded->width(), width);
    ASSERT_EQ(decoded->height(), height);
    EXPECT_EQ(decoded->format(), PixelFormat::bgra);
    // Sample each quadrant a few pixels inside its corners, including right at the tile borders.
    struct Probe {
        int x, y, quadrant;
    };
    const Probe probes[] = {{4, 4, 0},   {955, 535, 0},  {964, 4, 1},   {1915, 535, 1},
                            {4, 544, 2}, {955, 1075, 2}, {964, 544, 3}, {1915, 1075, 3}};
    for (const auto& p : probes) {
        auto expected = quadrantColour(p.quadrant);
        auto actual = pixelAt(*decoded, p.x, p.y);
        for (int channel = 0; channel < 3; ++channel) {
            EXPECT_NEAR(actual[channel], expected[channel], 6)
                << "x=" << p.x << " y=" << p.y << " ch=" << channel;
        }
    }
}

TEST(MF444CodecTest, PaddedRowPitchEncodesTheSameImageAsATightOne) {
    const int width = 64;
    const int height = 32;
    auto tight = makeGradientFrame(width, height, width * 4);
    auto padded = makeGradientFrame(width, height, width * 4 + 96);
    ASSERT_NE(tight->pitch(0), padded->pitch(0));
    auto a = mf444EncodePixelBuffer(tight.get(), 90);
    auto b = mf444EncodePixelBuffer(padded.get(), 90);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, *b);

    // Decoding into a buffer whose pitch is wider than the row gives the image back.
    PixelBufferPool pool(PixelFormat::bgra, width, height);
    auto decoded = mf444DecodeToPixelBuffer(*b, 0, 0, nullptr, &pool);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(pool.allocationCount(), 1u);
    EXPECT_GT(psnrBGRA(*padded, *decoded), 35.0);
}

TEST(MF444CodecTest, EncoderRefusesWhatItCannotCode) {
    auto good = makeQuadrantFrame(4, 2);
    EXPECT_TRUE(mf444EncodePixelBuffer(good.get(), 1));
    EXPECT_TRUE(mf444EncodePixelBuffer(good.get(), 100));
    struct Case {
        std::string name;
        PixelBufferRef buffer;
        int quality;
    };
    const std::vector<Case> cases = {
        {"no buffer", nullptr, 90},
        {"quality 0", good, 0},
        {"quality 101", good, 101},
        {"NV12 buffer", PixelBuffer::make(PixelFormat::nv12, 1920, 1080), 90},
        {"odd width", makeQuadrantFrame(1921, 1080), 90},
        {"odd height", makeQuadrantFrame(16, 9), 90},
    };
    for (const auto& c : cases) {
        double milliseconds = -1;
        EXPECT_FALSE(mf444EncodePixelBuffer(c.buffer.get(), c.quality, &milliseconds)) << c.name;
        EXPECT_EQ(milliseconds, 0) << c.name;
    }
}

TEST(MF444CodecTest, SmallestFrameHasOnePixelTiles) {
    auto frame = makeQuadrantFrame(2, 2);
    auto container = mf444EncodePixelBuffer(frame.get(), 90);
    ASSERT_TRUE(container);
    auto decoded = mf444DecodeToPixelBuffer(*container, 2, 2);
    ASSERT_TRUE(decoded);
    for (int q = 0; q < 4; ++q) {
        auto pixel = pixelAt(*decoded, q % 2, q / 2);
        EXPECT_NEAR(pixel[2], quadrantColour(q)[2], 8) << q;
    }
}

TEST(MF444CodecTest, DecoderChecksExpectedSizeAndEveryTile) {
    auto container = *mf444EncodePixelBuffer(makeQuadrantFrame(64, 32).get(), 90);
    EXPECT_TRUE(mf444DecodeToPixelBuffer(container, 0, 0));
    EXPECT_TRUE(mf444DecodeToPixelBuffer(container, 64, 32));
    EXPECT_TRUE(mf444DecodeToPixelBuffer(container, 64, -1));
    EXPECT_FALSE(mf444DecodeToPixelBuffer(container, 66, 32));
    EXPECT_FALSE(mf444DecodeToPixelBuffer(container, 0, 34));

    const auto good = jpegTile(32, 16, TJSAMP_444);
    struct Case {
        std::string name;
        std::array<std::vector<uint8_t>, 4> tiles;
    };
    std::vector<uint8_t> truncated = good;
    truncated.resize(truncated.size() / 2);
    std::vector<uint8_t> notJpeg(good.size(), 0x42);
    const std::vector<Case> cases = {
        {"tile 2 at 4:2:0", {good, good, jpegTile(32, 16, TJSAMP_420), good}},
        {"tile 3 one pixel narrow", {good, good, good, jpegTile(31, 16, TJSAMP_444)}},
        {"tile 0 one row short", {jpegTile(32, 15, TJSAMP_444), good, good, good}},
        {"tile 1 not a JPEG", {good, notJpeg, good, good}},
        {"tile 3 cut in half", {good, good, good, truncated}},
    };
    EXPECT_TRUE(mf444DecodeToPixelBuffer(assembleContainer(64, 32, {good, good, good, good}), 0, 0));
    for (const auto& c : cases) {
        auto bytes = assembleContainer(64, 32, c.tiles);
        ASSERT_TRUE(mf444ValidateContainer(bytes)) << c.name << ": only the codec can tell";
        double milliseconds = -1;
        EXPECT_FALSE(mf444DecodeToPixelBuffer(bytes, 0, 0, &milliseconds)) << c.name;
        EXPECT_EQ(milliseconds, 0) << c.name;
        // A broken tile costs its own frame only, not the next one on the same tile handles.
        EXPECT_TRUE(mf444DecodeToPixelBuffer(container, 64, 32)) << "after " << c.name;
    }
}

TEST(MF444CodecTest, PeerCannotMakeTheDecoderReserveAHugeFrame) {
    // Tiny tiles behind a header claiming 65536 x 65536 (16 GiB of BGRA): refused
    // before anything is allocated, with or without an expected size.
    const auto tile = jpegTile(8, 8, TJSAMP_444);
    auto huge = assembleContainer(65536, 65536, {tile, tile, tile, tile});
    ASSERT_TRUE(mf444ValidateContainer(huge));
    EXPECT_FALSE(mf444DecodeToPixelBuffer(huge, 0, 0));
    EXPECT_FALSE(mf444DecodeToPixelBuffer(huge, 65536, 65536));
    // Within the bound, tiles that do not match the claimed size are refused the same way.
    auto wrong = assembleContainer(8192, 8192, {tile, tile, tile, tile});
    EXPECT_FALSE(mf444DecodeToPixelBuffer(wrong, 0, 0));
}

TEST(MF444CodecTest, TheFourthByteOfAPixelIsNeverRead) {
    // Odd tile sizes and a padded pitch; alpha 255, 0 and noise give the same bytes,
    // which are those of a plain BGRA encode of each quadrant.
    auto opaque = makeDesktopFrame(142, 98);
    auto transparent = copyBGRAFrame(*opaque);
    auto noisy = makeGradientFrame(142, 98, 142 * 4 + 64);
    std::mt19937 random(7);
    for (int y = 0; y < 98; ++y) {
        for (int x = 0; x < 142; ++x) {
            transparent->data(0)[y * transparent->pitch(0) + x * 4 + 3] = 0;
            noisy->data(0)[y * noisy->pitch(0) + x * 4 + 3] = static_cast<uint8_t>(random());
        }
    }
    const auto expected = *mf444EncodePixelBuffer(opaque.get(), 90);
    EXPECT_EQ(expected, referenceContainer(*opaque, 90));
    EXPECT_EQ(*mf444EncodePixelBuffer(transparent.get(), 90), expected);
    EXPECT_EQ(*mf444EncodePixelBuffer(noisy.get(), 90), referenceContainer(*noisy, 90));
}

TEST(MF444CodecTest, ChangedRegionsNameTheTilesTheyReach) {
    // 142 x 98: tiles of 71 x 49, so x 70 | 71 and y 48 | 49 are the borders.
    constexpr int64_t big = std::numeric_limits<int64_t>::max();
    struct Case {
        std::string name;
        std::optional<std::vector<PixelRegion>> regions;
        MF444TileSet tiles;
    };
    const std::vector<Case> cases = {
        {"unknown", std::nullopt, mf444AllTiles},
        {"nothing", std::vector<PixelRegion>{}, 0},
        {"inside the top left", std::vector<PixelRegion>{{10, 10, 5, 5}}, 1},
        {"inside the bottom right", std::vector<PixelRegion>{{100, 60, 20, 20}}, 8},
        {"last column of the top left", std::vector<PixelRegion>{{70, 0, 1, 49}}, 1},
        {"first column of the top right", std::vector<PixelRegion>{{71, 48, 1, 1}}, 2},
        {"across the vertical border", std::vector<PixelRegion>{{70, 5, 2, 3}}, 1 | 2},
        {"across the horizontal border", std::vector<PixelRegion>{{5, 48, 1, 2}}, 1 | 4},
        {"across the centre", std::vector<PixelRegion>{{70, 48, 2, 2}}, mf444AllTiles},
        {"two corners", std::vector<PixelRegion>{{0, 0, 1, 1}, {141, 97, 1, 1}}, 1 | 8},
        {"bottom row, both halves", std::vector<PixelRegion>{{0, 97, 142, 1}}, 4 | 8},
        {"the whole picture", std::vector<PixelRegion>{{0, 0, 142, 98}}, mf444AllTiles},
        {"partly above and left", std::vector<PixelRegion>{{-5, -5, 10, 10}}, 1},
        {"partly past the bottom right", std::vector<PixelRegion>{{135, 90, 50, 50}}, 8},
        {"wholly outside", std::vector<PixelRegion>{{142, 0, 5, 5}, {0, -3, 5, 3}}, 0},
        {"empty", std::vector<PixelRegion>{{10, 10, 0, 5}, {80, 10, 5, -1}}, 0},
        {"far out without overflow", std::vector<PixelRegion>{{big - 1, 0, big, 1}, {-big, 0, big, 5}}, 0},
        {"huge, covering all", std::vector<PixelRegion>{{-big, -big, big, big}, {-1, -1, big, big}},
         mf444AllTiles},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(mf444TilesTouched(142, 98, c.regions), c.tiles) << c.name;
    }
}

TEST(MF444CodecTest, KeptTilesGiveTheContainerOfAFullEncode) {
    // For each damage pattern: encode a picture, change the pixels inside the
    // regions, encode again naming the tiles they reach. Only those are
    // compressed, and the container is the one a full encode of the new picture gives.
    const std::vector<std::vector<PixelRegion>> patterns = {
        {},
        {{10, 10, 5, 5}},
        {{100, 60, 20, 20}},
        {{70, 0, 1, 49}},
        {{71, 48, 1, 1}},
        {{70, 5, 2, 3}},
        {{5, 48, 1, 2}},
        {{70, 48, 2, 2}},
        {{0, 0, 1, 1}, {141, 97, 1, 1}},
        {{-5, 90, 500, 4}},
    };
    const auto base = makeDesktopFrame(142, 98);
    for (size_t p = 0; p < patterns.size(); ++p) {
        MF444TileCache cache;
        ASSERT_EQ(cache.encode(base.get(), 90, 0), mf444EncodePixelBuffer(base.get(), 90));
        EXPECT_EQ(cache.lastCompressedTiles(), mf444AllTiles) << "a new cache compresses every tile";

        auto next = copyBGRAFrame(*base);
        scribble(*next, patterns[p], static_cast<uint32_t>(p));
        const MF444TileSet changed = mf444TilesTouched(142, 98, patterns[p]);
        double milliseconds = -1;
        auto container = cache.encode(next.get(), 90, changed, &milliseconds);
        ASSERT_TRUE(container) << p;
        EXPECT_EQ(*container, *mf444EncodePixelBuffer(next.get(), 90)) << "pattern " << p;
        EXPECT_EQ(cache.lastCompressedTiles(), changed) << "pattern " << p;
        EXPECT_GE(milliseconds, 0);
        if (changed != 0) {
            EXPECT_NE(*container, *mf444EncodePixelBuffer(base.get(), 90))
                << "pattern " << p << " changed nothing";
        }
    }
}

TEST(MF444CodecTest, TilesAreKeptOnlyForTheSameSizeAndQualityAndAfterSuccess) {
    struct Step {
        std::string name;
        PixelBufferRef frame;
        int quality;
        MF444TileSet changed;
        MF444TileSet compressed;  // 0xFF: the encode fails
    };
    auto a = makeDesktopFrame(142, 98);
    auto b = makeDesktopFrame(142, 98, 9);
    auto wider = makeDesktopFrame(144, 98);
    auto taller = makeDesktopFrame(144, 100);
    const std::vector<Step> steps = {
        {"first", a, 90, 0, mf444AllTiles},
        {"nothing changed", a, 90, 0, 0},
        {"one tile", a, 90, 4, 4},
        {"wider", wider, 90, 0, mf444AllTiles},
        {"taller", taller, 90, 0, mf444AllTiles},
        {"same again", taller, 90, 0, 0},
        {"another quality", taller, 80, 0, mf444AllTiles},
        {"back to 90", taller, 90, 2, mf444AllTiles},
        {"a failure", PixelBuffer::make(PixelFormat::nv12, 144, 100), 90, 0, 0xFF},
        {"after the failure", b, 90, 0, mf444AllTiles},
        {"unknown bits ignored", b, 90, 0xF0, 0},
    };
    MF444TileCache cache;
    for (const auto& step : steps) {
        auto container = cache.encode(step.frame.get(), step.quality, step.changed);
        if (step.compressed == 0xFF) {
            EXPECT_FALSE(container) << step.name;
            continue;
        }
        ASSERT_TRUE(container) << step.name;
        EXPECT_EQ(*container, *mf444EncodePixelBuffer(step.frame.get(), step.quality)) << step.name;
        EXPECT_EQ(cache.lastCompressedTiles(), step.compressed) << step.name;
    }
    cache.clear();
    ASSERT_TRUE(cache.encode(b.get(), 90, 0));
    EXPECT_EQ(cache.lastCompressedTiles(), mf444AllTiles) << "after clear";
}

TEST(MF444CodecTest, CopiedTilesGiveThePictureOfAFullDecode) {
    // Each step decodes a container through one cache: tiles whose bytes equal the
    // last container's are copied, and the picture is the one a full decode gives.
    auto encode = [](const PixelBufferRef& frame) { return *mf444EncodePixelBuffer(frame.get(), 90); };
    auto base = makeDesktopFrame(142, 98);
    auto oneTile = copyBGRAFrame(*base);
    scribble(*oneTile, {{80, 60, 10, 10}}, 1);
    auto twoTiles = copyBGRAFrame(*oneTile);
    scribble(*twoTiles, {{0, 0, 8, 8}, {75, 5, 4, 4}}, 2);
    Bytes corrupt = encode(twoTiles);
    corrupt[corrupt.size() - 2] ^= 0xFF;  // the last tile's end marker
    struct Step {
        std::string name;
        Bytes container;
        MF444TileSet decoded;  // 0xFF: the decode fails
    };
    const std::vector<Step> steps = {
        {"first", encode(base), mf444AllTiles},
        {"same again", encode(base), 0},
        {"one tile changed", encode(oneTile), 8},
        {"two tiles changed", encode(twoTiles), 3},
        {"another size", *mf444EncodePixelBuffer(makeDesktopFrame(144, 98).get(), 90), mf444AllTiles},
        {"back", encode(twoTiles), mf444AllTiles},
        {"a failure", corrupt, 0xFF},
        {"after the failure", encode(twoTiles), mf444AllTiles},
    };
    PixelBufferPool pool(PixelFormat::bgra, 142, 98, 1);
    MF444TileDecodeCache cache;
    for (const auto& step : steps) {
        double milliseconds = -1;
        auto picture = cache.decode(step.container, 0, 0, &milliseconds, &pool);
        auto reference = mf444DecodeToPixelBuffer(step.container, 0, 0);
        if (step.decoded == 0xFF) {
            EXPECT_FALSE(picture) << step.name;
            EXPECT_FALSE(reference) << step.name;
            continue;
        }
        ASSERT_TRUE(picture && reference) << step.name;
        EXPECT_EQ(differingBytes(*picture, *reference), 0u) << step.name;
        EXPECT_EQ(cache.lastDecodedTiles(), step.decoded) << step.name;
        EXPECT_GE(milliseconds, 0) << step.name;
    }
    cache.clear();
    ASSERT_TRUE(cache.decode(steps[0].container, 0, 0));
    EXPECT_EQ(cache.lastDecodedTiles(), mf444AllTiles) << "after clear";
}

TEST(MF444CodecTest, ConcurrentCallsShareTheHandlesSafely) {
    auto frameA = makeQuadrantFrame(320, 240);
    auto frameB = makeGradientFrame(320, 240, 320 * 4);
    auto expectedA = *mf444EncodePixelBuffer(frameA.get(), 90);
    auto expectedB = *mf444EncodePixelBuffer(frameB.get(), 90);
    std::vector<std::thread> threads;
    std::atomic<int> mismatches{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i) {
                const bool useA = (t + i) % 2 == 0;
                auto container = mf444EncodePixelBuffer(useA ? frameA.get() : frameB.get(), 90);
                if (!container || *container != (useA ? expectedA : expectedB)) {
                    ++mismatches;
                    continue;
                }
                if (!mf444DecodeToPixelBuffer(*container, 320, 240)) ++mismatches;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
}  // namespace kavro::test
