// The screen image conversions: every vector BGRX → NV12 kernel gives the
// scalar reference's bytes on odd sizes, at the edges and on the values where
// the formula saturates; a converter filling only changed regions leaves the
// picture exactly as a whole conversion would.
#include <gtest/gtest.h>

#include <random>

#include "platform/PixelConversion.h"
#include "support/VideoTestFrames.h"

namespace kavro::test {
namespace {

using platform::NV12Kernel;

// A BGRX image of random bytes, with runs of the extremes (0 and 255) where rounding saturates.
std::vector<uint8_t> randomImage(int width, int height, size_t pitch, std::mt19937& random) {
    std::vector<uint8_t> image(pitch * static_cast<size_t>(height));
    std::uniform_int_distribution<int> byte(0, 255), pick(0, 5);
    for (auto& value : image) {
        const int p = pick(random);
        value = static_cast<uint8_t>(p == 0 ? 0 : p == 1 ? 255 : byte(random));
    }
    return image;
}

struct Planes {
    size_t lumaPitch, chromaPitch;
    std::vector<uint8_t> luma, chroma;
    Planes(int width, int height)
        : lumaPitch(static_cast<size_t>(width) + 7),
          chromaPitch(static_cast<size_t>((width + 1) / 2 * 2) + 5),
          luma(lumaPitch * static_cast<size_t>(height), 0xAA),
          chroma(chromaPitch * static_cast<size_t>((height + 1) / 2), 0xAA) {}
    bool operator==(const Planes&) const = default;
};

Planes convertWith(NV12Kernel kernel, const std::vector<uint8_t>& image, size_t pitch, int width, int height,
                   const PixelRegion& region) {
    Planes planes(width, height);
    platform::convertBGRXToNV12(image.data(), pitch, width, height, region, planes.luma.data(),
                                planes.lumaPitch, planes.chroma.data(), planes.chromaPitch, kernel);
    return planes;
}

TEST(PixelConversion, VectorKernelsGiveTheScalarBytesOnOddSizesAndEdges) {
    struct Case {
        int width, height;
        PixelRegion region;  // {0, 0, 0, 0}: the whole image
    };
    const Case cases[] = {
        {1, 1, {}},
        {2, 2, {}},
        {3, 3, {}},
        {15, 7, {}},
        {16, 2, {}},
        {17, 5, {}},
        {31, 3, {}},
        {32, 4, {}},
        {33, 9, {}},
        {47, 1, {}},
        {63, 6, {}},
        {64, 2, {}},
        {65, 3, {}},
        {97, 11, {}},
        {1921, 5, {}},
        {1920, 4, {}},
        // Regions: an inner one, one reaching the odd right and bottom edges, one column pair.
        {101, 41, {18, 6, 40, 20}},
        {101, 41, {64, 30, 37, 11}},
        {101, 41, {98, 0, 3, 41}},
        {66, 9, {2, 2, 2, 2}},
    };
    std::mt19937 random(1234);
    for (const auto& c : cases) {
        const size_t pitch = static_cast<size_t>(c.width) * 4 + 12;
        const auto image = randomImage(c.width, c.height, pitch, random);
        const PixelRegion region = c.region.width ? c.region : PixelRegion{0, 0, c.width, c.height};
        const auto reference = convertWith(NV12Kernel::scalar, image, pitch, c.width, c.height, region);
        for (auto kernel : {NV12Kernel::sse2, NV12Kernel::avx2}) {
            if (!platform::isNV12KernelAvailable(kernel)) continue;
            EXPECT_TRUE(convertWith(kernel, image, pitch, c.width, c.height, region) == reference)
                << c.width << "x" << c.height << " region " << region.x << "," << region.y << " "
                << region.width << "x" << region.height << " kernel " << static_cast<int>(kernel);
        }
    }
}

TEST(PixelConversion, ReferenceGivesBT709FullRangeValues) {
    struct Case {
        uint8_t b, g, r;
        uint8_t y, cb, cr;
    };
    const Case cases[] = {
        {0, 0, 0, 0, 128, 128},   {255, 255, 255, 255, 128, 128}, {0, 0, 255, 54, 99, 255},
        {0, 255, 0, 182, 30, 12}, {255, 0, 0, 18, 255, 116},      {128, 128, 128, 128, 128, 128},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> image;
        for (int i = 0; i < 4 * 4; ++i) image.insert(image.end(), {c.b, c.g, c.r, 0});
        for (auto kernel : {NV12Kernel::scalar, NV12Kernel::sse2, NV12Kernel::avx2}) {
            if (!platform::isNV12KernelAvailable(kernel)) continue;
            const auto planes = convertWith(kernel, image, 16, 4, 4, {0, 0, 4, 4});
            EXPECT_EQ(planes.luma[0], c.y) << int(c.b) << " " << int(c.g) << " " << int(c.r);
            EXPECT_EQ(planes.chroma[0], c.cb) << int(c.b) << " " << int(c.g) << " " << int(c.r);
            EXPECT_EQ(planes.chroma[1], c.cr) << int(c.b) << " " << int(c.g) << " " << int(c.r);
        }
    }
}

TEST(PixelConversion, RegionsAreGrownToEvenEdgesAndClipped) {
    struct Case {
        PixelRegion region;
        int width, height;
        PixelRegion aligned;
    };
    const Case cases[] = {
        {{3, 5, 2, 2}, 100, 100, {2, 4, 4, 4}},   {{0, 0, 1, 1}, 100, 100, {0, 0, 2, 2}},
        {{97, 97, 8, 8}, 99, 99, {96, 96, 3, 3}}, {{-4, -4, 6, 5}, 100, 100, {0, 0, 2, 2}},
        {{10, 10, 0, 5}, 100, 100, {}},           {{120, 0, 5, 5}, 100, 100, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(platform::evenAlignedRegion(c.region, c.width, c.height), c.aligned)
            << c.region.x << "," << c.region.y;
    }
}

// The picture after a change, converted only where it changed, against converting it whole.
TEST(PixelConversion, ConvertingChangedRegionsGivesTheWholeConversion) {
    struct Case {
        PixelFormat format;
        int sourceWidth, sourceHeight, targetWidth, targetHeight;
    };
    const Case cases[] = {
        {PixelFormat::nv12, 321, 203, 321, 203}, {PixelFormat::nv12, 320, 200, 211, 131},
        {PixelFormat::nv12, 160, 100, 333, 207}, {PixelFormat::bgra, 321, 203, 321, 203},
        {PixelFormat::bgra, 320, 200, 211, 131},
    };
    std::mt19937 random(99);
    for (const auto& c : cases) {
        const size_t pitch = static_cast<size_t>(c.sourceWidth) * 4;
        auto image = randomImage(c.sourceWidth, c.sourceHeight, pitch, random);
        platform::ScreenImageConverter converter;
        auto target = PixelBuffer::make(c.format, c.targetWidth, c.targetHeight);
        ASSERT_TRUE(converter.convert(image.data(), pitch, c.sourceWidth, c.sourceHeight, *target));
        for (int step = 0; step < 20; ++step) {
            std::vector<PixelRegion> changed;
            std::uniform_int_distribution<int> count(1, 4), x(0, c.sourceWidth - 1), y(0, c.sourceHeight - 1);
            for (int n = count(random); n > 0; --n) {
                const int x0 = x(random), y0 = y(random);
                const int w = std::uniform_int_distribution<int>(1, c.sourceWidth - x0)(random);
                const int h = std::uniform_int_distribution<int>(1, c.sourceHeight - y0)(random);
                const uint8_t value = static_cast<uint8_t>(random());
                for (int row = y0; row < y0 + h; ++row) {
                    std::fill_n(image.begin() + static_cast<long>(row * pitch + 4 * x0), 4 * w,
                                static_cast<uint8_t>(value + row));
                }
                changed.push_back(platform::scaledRegion({x0, y0, w, h}, c.sourceWidth, c.sourceHeight,
                                                         c.targetWidth, c.targetHeight));
            }
            ASSERT_TRUE(converter.convertRegions(image.data(), pitch, c.sourceWidth, c.sourceHeight, *target,
                                                 changed));
            auto whole = PixelBuffer::make(c.format, c.targetWidth, c.targetHeight);
            platform::ScreenImageConverter fresh;
            ASSERT_TRUE(fresh.convert(image.data(), pitch, c.sourceWidth, c.sourceHeight, *whole));
            const size_t mismatches = differingBytes(*whole, *target);
            ASSERT_EQ(mismatches, 0u) << c.sourceWidth << "x" << c.sourceHeight << " -> " << c.targetWidth
                                      << "x" << c.targetHeight << " step " << step;
        }
    }
}

}  // namespace
}  // namespace kavro::test
