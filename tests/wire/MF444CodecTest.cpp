#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <array>
#include <cstring>
#include <functional>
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
