// Four-tile container checks and decoding of what a peer sends.
#include "FuzzSupport.h"
#include "wire/MF444Codec.h"

using namespace kavro;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const ByteView container(data, size);
    int32_t width = 0;
    int32_t height = 0;
    const bool valid = mf444ValidateContainer(container, &width, &height);
    const PixelBufferRef picture = mf444DecodeToPixelBuffer(container, 0, 0);
    FUZZ_CHECK(valid || !picture);
    if (picture) {
        FUZZ_CHECK(picture->width() == width && picture->height() == height);
        FUZZ_CHECK(width <= mf44DecodeDimensionLimit && height <= mf44DecodeDimensionLimit);
    }
    return 0;
}
