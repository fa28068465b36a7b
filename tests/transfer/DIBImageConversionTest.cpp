#include <gtest/gtest.h>

#include <array>

#include "transfer/images/DIBImageConversion.h"
#include "wire/LittleEndian.h"

namespace kavro::test {
namespace {

using Pixel = std::array<uint8_t, 4>;  // R, G, B, A

RGBAImage picture(int64_t width, const std::vector<Pixel>& pixels) {
    RGBAImage image;
    image.width = width;
    image.height = static_cast<int64_t>(pixels.size()) / width;
    for (const Pixel& p : pixels) image.rgba.insert(image.rgba.end(), p.begin(), p.end());
    return image;
}

const Pixel red{255, 0, 0, 255}, green{0, 255, 0, 255}, blue{0, 0, 255, 255}, white{255, 255, 255, 255},
    black{0, 0, 0, 255}, grey{128, 128, 128, 255};
// Three wide, so that every depth below 32 bits pads its rows.
const RGBAImage sixColours = picture(3, {red, green, blue, white, black, grey});
const RGBAImage twoColours = picture(3, {white, black, white, black, black, white});

struct Format {
    uint32_t headerSize = 40;
    uint16_t bits = 24;
    uint32_t compression = 0;
    bool topDown = false;
    std::vector<uint32_t> masks;  // R, G, B[, A]
    std::vector<Pixel> palette;
    uint32_t coloursUsed = 0;
};

uint32_t pack(const Pixel& p, const std::vector<uint32_t>& masks) {
    uint32_t value = 0;
    for (size_t c = 0; c < masks.size(); ++c) {
        if (masks[c] == 0) continue;
        const int shift = std::countr_zero(masks[c]);
        const uint32_t maximum = masks[c] >> shift;
        value |= ((p[c] * maximum + 127) / 255) << shift;
    }
    return value;
}

// The DIB of a picture in a format: header, masks after a plain header, table, padded rows.
Bytes makeDIB(const RGBAImage& image, const Format& f) {
    Bytes dib;
    appendUInt32LE(dib, f.headerSize);
    if (f.headerSize == 12) {
        appendUInt16LE(dib, static_cast<uint16_t>(image.width));
        appendUInt16LE(dib, static_cast<uint16_t>(image.height));
        appendUInt16LE(dib, 1);
        appendUInt16LE(dib, f.bits);
    } else {
        appendUInt32LE(dib, static_cast<uint32_t>(image.width));
        appendUInt32LE(dib, static_cast<uint32_t>(f.topDown ? -image.height : image.height));
        appendUInt16LE(dib, 1);
        appendUInt16LE(dib, f.bits);
        appendUInt32LE(dib, f.compression);
        for (int i = 0; i < 3; ++i) appendUInt32LE(dib, 0);  // image size, resolution
        appendUInt32LE(dib, f.coloursUsed);
        appendUInt32LE(dib, 0);
        while (dib.size() < f.headerSize) dib.push_back(0);
        if (f.headerSize >= 52) {
            for (size_t i = 0; i < f.masks.size(); ++i) {
                for (int b = 0; b < 4; ++b) dib[40 + i * 4 + b] = static_cast<uint8_t>(f.masks[i] >> (8 * b));
            }
        } else {
            for (uint32_t mask : f.masks) appendUInt32LE(dib, mask);
        }
    }
    for (const Pixel& p : f.palette) {
        dib.insert(dib.end(), {p[2], p[1], p[0]});
        if (f.headerSize != 12) dib.push_back(0);
    }
    const size_t stride = (image.width * f.bits + 31) / 32 * 4;
    for (int64_t row = 0; row < image.height; ++row) {
        const int64_t y = f.topDown ? row : image.height - 1 - row;
        Bytes line(stride, 0);
        for (int64_t x = 0; x < image.width; ++x) {
            const uint8_t* s = image.pixel(x, y);
            const Pixel p{s[0], s[1], s[2], s[3]};
            if (f.bits <= 8) {
                const auto index = std::find(f.palette.begin(), f.palette.end(), p) - f.palette.begin();
                const int64_t bit = x * f.bits;
                line[bit / 8] |= static_cast<uint8_t>(index << (8 - f.bits - bit % 8));
            } else if (f.bits == 16) {
                const uint32_t v =
                    pack(p, f.masks.empty() ? std::vector<uint32_t>{0x7C00, 0x03E0, 0x001F} : f.masks);
                line[x * 2] = static_cast<uint8_t>(v);
                line[x * 2 + 1] = static_cast<uint8_t>(v >> 8);
            } else if (f.bits == 24) {
                line[x * 3] = p[2];
                line[x * 3 + 1] = p[1];
                line[x * 3 + 2] = p[0];
            } else if (f.masks.empty()) {
                line[x * 4] = p[2];
                line[x * 4 + 1] = p[1];
                line[x * 4 + 2] = p[0];
                line[x * 4 + 3] = p[3];
            } else {
                const uint32_t v = pack(p, f.masks);
                for (int b = 0; b < 4; ++b) line[x * 4 + b] = static_cast<uint8_t>(v >> (8 * b));
            }
        }
        dib.insert(dib.end(), line.begin(), line.end());
    }
    return dib;
}

uint32_t pixelOffset(const Bytes& bmp) {
    return readUInt32LE(bmp, 10);
}

TEST(DIBImageConversionTest, FileHeaderPixelOffsets) {
    struct Case {
        std::string name;
        Format format;
        uint32_t expectedOffset;
    };
    const std::vector<Case> cases = {
        {"32-bit plain", {40, 32}, 54},
        {"8-bit, colours used 0: the whole table", {40, 8, 0, false, {}, {}, 0}, 1078},
        {"8-bit, 16 colours used", {40, 8, 0, false, {}, {}, 16}, 118},
        {"32-bit bit fields: 12 bytes of masks", {40, 32, 3, false, {0xFF0000, 0xFF00, 0xFF}}, 66},
        {"32-bit alpha bit fields: 16 bytes", {40, 32, 6, false, {0xFF0000, 0xFF00, 0xFF, 0xFF000000}}, 70},
        {"124-byte header keeps its masks", {124, 32, 3, false, {0xFF0000, 0xFF00, 0xFF, 0xFF000000}}, 138},
        {"24-bit ignores colours used", {40, 24, 0, false, {}, {}, 256}, 54},
        {"core header, 8 bits: 3-byte entries", {12, 8}, 794},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes dib = makeDIB(picture(2, {black, black, black, black}), c.format);
        // Room for the table the header promises.
        dib.resize(std::max<size_t>(dib.size(), c.expectedOffset - 14 + 16));
        const auto bmp = buildBMPFromDIB(dib);
        ASSERT_TRUE(bmp);
        EXPECT_EQ(pixelOffset(*bmp), c.expectedOffset);
        EXPECT_EQ(bmp->size(), dib.size() + 14);
        EXPECT_EQ(readUInt32LE(*bmp, 2), dib.size() + 14);
        EXPECT_TRUE(std::equal(dib.begin(), dib.end(), bmp->begin() + 14));
    }
    // The 2x2 picture of 32 bits: 56 bytes become a 70-byte file.
    const Bytes plain = makeDIB(picture(2, {red, green, blue, white}), {40, 32});
    ASSERT_EQ(plain.size(), 56u);
    EXPECT_EQ(buildBMPFromDIB(plain)->size(), 70u);
}

TEST(DIBImageConversionTest, HeadersThatDoNotFitTheirBytesGiveNothing) {
    Bytes eightBitWithoutTable = makeDIB(picture(1, {black}), {40, 8});
    eightBitWithoutTable.resize(40);
    Bytes sizeTwenty(40, 0);
    sizeTwenty[0] = 20;
    Bytes sizeBeyond(40, 0);
    sizeBeyond[0] = 41;
    Bytes tableOverflow = makeDIB(picture(1, {black}), {40, 8});
    for (int b = 0; b < 4; ++b) tableOverflow[32 + b] = 0xFF;  // 4 * 0xFFFFFFFF bytes of table
    const std::vector<std::pair<std::string, Bytes>> cases = {
        {"11 bytes", Bytes(11, 0)},
        {"header size 20", sizeTwenty},
        {"header larger than the DIB", sizeBeyond},
        {"8-bit ending after its header", eightBitWithoutTable},
        {"colour table of 16 GiB", tableOverflow},
    };
    for (const auto& [name, dib] : cases) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(buildBMPFromDIB(dib));
        std::string failure;
        EXPECT_FALSE(convertDIBToPNG(dib, &failure));
        EXPECT_EQ(failure, "header sizes do not fit the bytes");
    }
}

RGBAImage quantized(const RGBAImage& image, const std::vector<uint32_t>& masks) {
    RGBAImage out = image;
    for (size_t i = 0; i < out.rgba.size(); ++i) {
        const size_t c = i % 4;
        if (c >= masks.size() || masks[c] == 0) {
            if (c == 3) out.rgba[i] = 255;
            continue;
        }
        const uint32_t maximum = masks[c] >> std::countr_zero(masks[c]);
        const uint32_t component = (out.rgba[i] * maximum + 127) / 255;
        out.rgba[i] = static_cast<uint8_t>((component * 255 + maximum / 2) / maximum);
    }
    return out;
}

TEST(DIBImageConversionTest, EveryFormatDecodesToTheSamePicture) {
    const std::vector<Pixel> six = {red, green, blue, white, black, grey};
    const RGBAImage translucent = picture(3, {{255, 0, 0, 255},
                                              {0, 255, 0, 128},
                                              {0, 0, 255, 0},
                                              {255, 255, 255, 64},
                                              {0, 0, 0, 255},
                                              {128, 128, 128, 200}});
    const std::vector<uint32_t> rgb565 = {0xF800, 0x07E0, 0x001F};
    const std::vector<uint32_t> argb = {0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000};
    struct Case {
        std::string name;
        RGBAImage source;
        Format format;
        RGBAImage expected;
    };
    const std::vector<Case> cases = {
        {"core header, 24 bits", sixColours, {12, 24}, sixColours},
        {"core header, 8-bit palette",
         sixColours,
         {12,
          8,
          0,
          false,
          {},
          [&] {
              auto p = six;
              p.resize(256, black);
              return p;
          }()},
         sixColours},
        {"1 bit", twoColours, {40, 1, 0, false, {}, {black, white}}, twoColours},
        {"4 bits, 6 colours used", sixColours, {40, 4, 0, false, {}, six, 6}, sixColours},
        {"8 bits, 6 colours used", sixColours, {40, 8, 0, false, {}, six, 6}, sixColours},
        {"8 bits, top-down", sixColours, {40, 8, 0, true, {}, six, 6}, sixColours},
        {"16 bits, 5-5-5", sixColours, {40, 16}, quantized(sixColours, {0x7C00, 0x03E0, 0x001F})},
        {"16 bits, 5-6-5 bit fields", sixColours, {40, 16, 3, false, rgb565}, quantized(sixColours, rgb565)},
        {"24 bits", sixColours, {40, 24}, sixColours},
        {"24 bits, top-down", sixColours, {40, 24, 0, true}, sixColours},
        {"32 bits, alpha all zero is opaque",
         [&] {
             auto zero = sixColours;
             for (size_t i = 3; i < zero.rgba.size(); i += 4) zero.rgba[i] = 0;
             return zero;
         }(),
         {40, 32},
         sixColours},
        {"32 bits with alpha", translucent, {40, 32}, translucent},
        {"32 bits, bit fields without alpha",
         translucent,
         {40, 32, 3, false, {0xFF0000, 0xFF00, 0xFF}},
         quantized(translucent, {0xFF0000, 0xFF00, 0xFF})},
        {"32 bits, alpha bit fields", translucent, {40, 32, 6, false, argb}, translucent},
        {"32 bits, alpha bit fields, top-down", translucent, {40, 32, 6, true, argb}, translucent},
        {"124-byte header with its masks, B-G-R-A order swapped",
         translucent,
         {124, 32, 3, false, {0x0000FF00, 0x00FF0000, 0xFF000000, 0x000000FF}},
         translucent},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string failure;
        const auto png = convertDIBToPNG(makeDIB(c.source, c.format), &failure);
        ASSERT_TRUE(png) << failure;
        const auto decoded = decodePNG(*png);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->width, c.expected.width);
        EXPECT_EQ(decoded->height, c.expected.height);
        EXPECT_EQ(decoded->rgba, c.expected.rgba);
    }
}

TEST(DIBImageConversionTest, RefusesWhatItCannotReadWithAReason) {
    auto with = [](Format format, auto change) {
        Bytes dib = makeDIB(sixColours, format);
        change(dib);
        return dib;
    };
    auto put32 = [](Bytes& dib, size_t at, uint32_t value) {
        for (int b = 0; b < 4; ++b) dib[at + b] = static_cast<uint8_t>(value >> (8 * b));
    };
    const std::vector<std::tuple<std::string, Bytes, std::string>> cases = {
        {"last row one byte short", with({40, 24}, [](Bytes& d) { d.pop_back(); }),
         "pixel rows end beyond the data"},
        {"width 0", with({40, 24}, [&](Bytes& d) { put32(d, 4, 0); }), "unsupported dimensions 0x2"},
        {"negative width", with({40, 24}, [&](Bytes& d) { put32(d, 4, 0xFFFFFFFD); }),
         "unsupported dimensions -3x2"},
        {"height 0", with({40, 24}, [&](Bytes& d) { put32(d, 8, 0); }), "unsupported dimensions 3x0"},
        {"height -2^31", with({40, 24}, [&](Bytes& d) { put32(d, 8, 0x80000000); }),
         "unsupported dimensions 3x2147483648"},
        {"width beyond the side limit", with({40, 24}, [&](Bytes& d) { put32(d, 4, 40000); }),
         "unsupported dimensions 40000x2"},
        {"32768 x 32768 pixels",
         with({40, 1, 0, false, {}, {black, white}},
              [&](Bytes& d) {
                  put32(d, 4, 32768);
                  put32(d, 8, 32768);
              }),
         "unsupported dimensions 32768x32768"},
        {"the largest 32-bit picture the packet could hold, rows missing",
         with({40, 32},
              [&](Bytes& d) {
                  put32(d, 4, 2048);
                  put32(d, 8, 2048);
              }),
         "pixel rows end beyond the data"},
        {"2 bits per pixel", with({40, 24}, [](Bytes& d) { d[14] = 2; }),
         "unsupported format bits=2 compression=0"},
        {"run-length coded", with({40, 8, 0, false, {}, {red}, 1}, [&](Bytes& d) { put32(d, 16, 1); }),
         "unsupported format bits=8 compression=1"},
        {"embedded PNG", with({40, 24}, [&](Bytes& d) { put32(d, 16, 5); }),
         "unsupported format bits=24 compression=5"},
        {"bit fields at 24 bits", with({40, 24, 3, false, {0xFF0000, 0xFF00, 0xFF}}, [](Bytes&) {}),
         "unsupported format bits=24 compression=3"},
        {"bit fields in a 48-byte header", with({48, 32, 3}, [](Bytes&) {}), "bit fields without masks"},
    };
    for (const auto& [name, dib, reason] : cases) {
        SCOPED_TRACE(name);
        std::string failure;
        EXPECT_FALSE(convertDIBToPNG(dib, &failure));
        EXPECT_EQ(failure, reason);
    }
}

TEST(DIBImageConversionTest, PaletteIndicesBeyondTheTableReadAsBlack) {
    // Two colours listed, index 5 used.
    Bytes dib = makeDIB(picture(1, {red}), {40, 8, 0, false, {}, {white, red}, 2});
    dib.back() = 0;  // padding
    dib[dib.size() - 4] = 5;
    const auto png = convertDIBToPNG(dib);
    ASSERT_TRUE(png);
    EXPECT_EQ(decodePNG(*png)->rgba, (Bytes{0, 0, 0, 255}));
}

}  // namespace
}  // namespace kavro::test
