// Windows clipboard bitmaps to PNG: any bytes either give nothing or a PNG
// that decodes to a picture within the limits, and never read past the input.
#include "FuzzSupport.h"
#include "transfer/images/DIBImageConversion.h"
#include "wire/LittleEndian.h"

using namespace kavro;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // An exact copy, so that the sanitizer sees any read beyond its end.
    const Bytes dib(data, data + size);
    const auto bmp = buildBMPFromDIB(dib);
    if (bmp) {
        FUZZ_CHECK(bmp->size() == dib.size() + 14);
        FUZZ_CHECK(readUInt32LE(*bmp, 10) <= bmp->size());
    }
    std::string failure;
    const auto png = convertDIBToPNG(dib, &failure);
    FUZZ_CHECK(png.has_value() != !failure.empty());
    if (!png) return 0;
    FUZZ_CHECK(bmp.has_value());
    const auto picture = decodePNG(*png);
    FUZZ_CHECK(picture.has_value());
    FUZZ_CHECK(picture->width > 0 && picture->width <= DIBLimits::maximumSide);
    FUZZ_CHECK(picture->height > 0 && picture->height <= DIBLimits::maximumSide);
    FUZZ_CHECK(picture->width * picture->height <= DIBLimits::maximumPixels);
    return 0;
}
