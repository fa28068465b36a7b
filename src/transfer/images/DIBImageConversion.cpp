#include "transfer/images/DIBImageConversion.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdlib>

#include "wire/LittleEndian.h"

namespace kavro {

namespace {

constexpr uint64_t fileHeaderLength = 14;
constexpr uint32_t coreHeaderLength = 12;
constexpr uint32_t infoHeaderLength = 40;

constexpr uint32_t compressionRGB = 0;
constexpr uint32_t compressionBitFields = 3;
constexpr uint32_t compressionAlphaBitFields = 6;

struct Layout {
    uint32_t headerSize = 0;
    uint16_t bitsPerPixel = 0;
    uint32_t compression = compressionRGB;
    uint64_t maskBytes = 0;
    uint64_t colourTableBytes = 0;
    uint64_t colourEntrySize = 4;
};

// The header fields the file header depends on; none when they do not fit the bytes.
std::optional<Layout> readLayout(ByteView dib) {
    if (dib.size() < coreHeaderLength) return std::nullopt;
    Layout layout;
    layout.headerSize = readUInt32LE(dib, 0);
    if (layout.headerSize < coreHeaderLength || dib.size() < layout.headerSize) return std::nullopt;
    if (layout.headerSize == coreHeaderLength) {
        layout.bitsPerPixel = readUInt16LE(dib, 10);
        layout.colourEntrySize = 3;
        if (layout.bitsPerPixel <= 8) layout.colourTableBytes = 3 * (uint64_t{1} << layout.bitsPerPixel);
        return layout;
    }
    if (layout.headerSize < infoHeaderLength) return std::nullopt;
    layout.bitsPerPixel = readUInt16LE(dib, 14);
    layout.compression = readUInt32LE(dib, 16);
    const uint32_t coloursUsed = readUInt32LE(dib, 32);
    if (layout.headerSize == infoHeaderLength) {
        if (layout.compression == compressionBitFields) layout.maskBytes = 12;
        if (layout.compression == compressionAlphaBitFields) layout.maskBytes = 16;
    }
    if (layout.bitsPerPixel <= 8) {
        const uint64_t entries = coloursUsed != 0 ? coloursUsed : uint64_t{1} << (layout.bitsPerPixel % 16);
        layout.colourTableBytes = 4 * entries;
    }
    return layout;
}

uint64_t pixelOffsetOf(const Layout& layout) {
    return fileHeaderLength + layout.headerSize + layout.maskBytes + layout.colourTableBytes;
}

// One colour channel described by a bit mask; an empty mask reads as `absent`.
struct Channel {
    uint32_t mask = 0;
    int shift = 0;
    uint32_t maximum = 0;
    uint8_t absent = 0;

    Channel() = default;
    Channel(uint32_t m, uint8_t absentValue) : mask(m), absent(absentValue) {
        if (mask == 0) return;
        shift = std::countr_zero(mask);
        maximum = mask >> shift;
    }
    uint8_t read(uint32_t value) const {
        if (mask == 0) return absent;
        const uint64_t component = (value & mask) >> shift;
        return static_cast<uint8_t>((component * 255 + maximum / 2) / maximum);
    }
};

bool fail(std::string* failure, const std::string& reason) {
    if (failure) *failure = reason;
    return false;
}

}  // namespace

std::optional<Bytes> buildBMPFromDIB(ByteView dib) {
    const auto layout = readLayout(dib);
    if (!layout) return std::nullopt;
    const uint64_t pixelOffset = pixelOffsetOf(*layout);
    const uint64_t fileSize = dib.size() + fileHeaderLength;
    // The file header's size fields are 32 bits wide.
    if (pixelOffset > fileSize || fileSize > UINT32_MAX) return std::nullopt;
    Bytes bmp;
    bmp.reserve(fileSize);
    bmp.push_back('B');
    bmp.push_back('M');
    appendUInt32LE(bmp, static_cast<uint32_t>(fileSize));
    appendUInt16LE(bmp, 0);
    appendUInt16LE(bmp, 0);
    appendUInt32LE(bmp, static_cast<uint32_t>(pixelOffset));
    bmp.insert(bmp.end(), dib.begin(), dib.end());
    return bmp;
}

std::optional<RGBAImage> decodeBMP(ByteView bmp, std::string* failure) {
    if (bmp.size() < fileHeaderLength || bmp[0] != 'B' || bmp[1] != 'M') {
        fail(failure, "not a BMP file");
        return std::nullopt;
    }
    const uint64_t pixelOffset = readUInt32LE(bmp, 10);
    const ByteView dib = bmp.subspan(fileHeaderLength);
    const auto layout = readLayout(dib);
    if (!layout || pixelOffsetOf(*layout) > bmp.size()) {
        fail(failure, "header, masks or colour table do not fit the bytes");
        return std::nullopt;
    }

    int64_t width = 0;
    int64_t height = 0;
    bool topDown = false;
    if (layout->headerSize == coreHeaderLength) {
        width = readUInt16LE(dib, 4);
        height = readUInt16LE(dib, 6);
    } else {
        width = static_cast<int32_t>(readUInt32LE(dib, 4));
        const int64_t signedHeight = static_cast<int32_t>(readUInt32LE(dib, 8));
        topDown = signedHeight < 0;
        height = std::llabs(signedHeight);
    }
    if (width <= 0 || height <= 0 || width > DIBLimits::maximumSide || height > DIBLimits::maximumSide ||
        width * height > DIBLimits::maximumPixels) {
        fail(failure, "unsupported dimensions " + std::to_string(width) + "x" + std::to_string(height));
        return std::nullopt;
    }

    const uint16_t bits = layout->bitsPerPixel;
    const uint32_t compression = layout->compression;
    const bool bitFields = compression == compressionBitFields || compression == compressionAlphaBitFields;
    const bool supported = (compression == compressionRGB && (bits == 1 || bits == 4 || bits == 8 ||
                                                              bits == 16 || bits == 24 || bits == 32)) ||
                           (bitFields && (bits == 16 || bits == 32));
    if (!supported || (layout->headerSize == coreHeaderLength && bits > 8 && bits != 24)) {
        fail(failure, "unsupported format bits=" + std::to_string(bits) +
                          " compression=" + std::to_string(compression));
        return std::nullopt;
    }

    const uint64_t stride = (static_cast<uint64_t>(width) * bits + 31) / 32 * 4;
    const uint64_t pixelBytes = stride * static_cast<uint64_t>(height);
    if (pixelOffset < fileHeaderLength + layout->headerSize || pixelOffset > bmp.size() ||
        pixelBytes > bmp.size() - pixelOffset) {
        fail(failure, "pixel rows end beyond the data");
        return std::nullopt;
    }

    Channel red, green, blue, alpha;
    bool alphaFromData = false;
    if (bitFields) {
        // At offset 40 either way: after a plain information header, inside a larger one.
        const uint64_t masksAt = infoHeaderLength;
        const bool hasAlphaMask = layout->headerSize == infoHeaderLength
                                      ? compression == compressionAlphaBitFields
                                      : layout->headerSize >= 56;
        if (layout->headerSize != infoHeaderLength && layout->headerSize < 52) {
            fail(failure, "bit fields without masks");
            return std::nullopt;
        }
        red = Channel(readUInt32LE(dib, masksAt), 0);
        green = Channel(readUInt32LE(dib, masksAt + 4), 0);
        blue = Channel(readUInt32LE(dib, masksAt + 8), 0);
        alpha = Channel(hasAlphaMask ? readUInt32LE(dib, masksAt + 12) : 0, 255);
        alphaFromData = alpha.mask != 0;
    } else if (bits == 16) {
        red = Channel(0x7C00, 0);
        green = Channel(0x03E0, 0);
        blue = Channel(0x001F, 0);
        alpha = Channel(0, 255);
    }

    // Palette entries beyond the table read as black.
    std::array<std::array<uint8_t, 4>, 256> palette{};
    if (bits <= 8) {
        const uint64_t tableAt = fileHeaderLength + layout->headerSize + layout->maskBytes;
        const uint64_t entries = std::min<uint64_t>(layout->colourTableBytes / layout->colourEntrySize, 256);
        for (uint64_t i = 0; i < 256; ++i) palette[i] = {0, 0, 0, 255};
        for (uint64_t i = 0; i < entries; ++i) {
            const uint8_t* entry = &bmp[tableAt + i * layout->colourEntrySize];
            palette[i] = {entry[2], entry[1], entry[0], 255};
        }
    }

    RGBAImage image;
    image.width = width;
    image.height = height;
    image.rgba.resize(static_cast<size_t>(width * height * 4));
    bool anyAlpha = false;
    for (int64_t y = 0; y < height; ++y) {
        const int64_t sourceRow = topDown ? y : height - 1 - y;
        const uint8_t* row = &bmp[pixelOffset + static_cast<uint64_t>(sourceRow) * stride];
        uint8_t* out = &image.rgba[static_cast<size_t>(y * width * 4)];
        for (int64_t x = 0; x < width; ++x, out += 4) {
            switch (bits) {
                case 1:
                case 4:
                case 8: {
                    const int64_t bit = x * bits;
                    const uint8_t byte = row[bit / 8];
                    const int index = (byte >> (8 - bits - bit % 8)) & ((1 << bits) - 1);
                    std::copy_n(palette[index].data(), 4, out);
                    break;
                }
                case 16: {
                    const uint32_t value = readUInt16LE(ByteView(row + x * 2, 2), 0);
                    out[0] = red.read(value);
                    out[1] = green.read(value);
                    out[2] = blue.read(value);
                    out[3] = alpha.read(value);
                    break;
                }
                case 24:
                    out[0] = row[x * 3 + 2];
                    out[1] = row[x * 3 + 1];
                    out[2] = row[x * 3];
                    out[3] = 255;
                    break;
                case 32:
                    if (bitFields) {
                        const uint32_t value = readUInt32LE(ByteView(row + x * 4, 4), 0);
                        out[0] = red.read(value);
                        out[1] = green.read(value);
                        out[2] = blue.read(value);
                        out[3] = alpha.read(value);
                    } else {
                        out[0] = row[x * 4 + 2];
                        out[1] = row[x * 4 + 1];
                        out[2] = row[x * 4];
                        out[3] = row[x * 4 + 3];
                    }
                    break;
            }
            anyAlpha = anyAlpha || out[3] != 0;
        }
    }
    // Windows leaves the fourth byte of 32-bit rows at zero in most bitmaps: a
    // picture whose alpha is zero everywhere is an opaque one.
    const bool alphaInData = (bits == 32 && !bitFields) || alphaFromData;
    if (alphaInData && !anyAlpha) {
        for (size_t i = 3; i < image.rgba.size(); i += 4) image.rgba[i] = 255;
    }
    return image;
}

std::optional<Bytes> convertDIBToPNG(ByteView dib, std::string* failure) {
    const auto bmp = buildBMPFromDIB(dib);
    if (!bmp) {
        fail(failure, "header sizes do not fit the bytes");
        return std::nullopt;
    }
    const auto image = decodeBMP(*bmp, failure);
    if (!image) return std::nullopt;
    return encodePNG(*image, failure);
}

}  // namespace kavro
