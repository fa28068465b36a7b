// A peer's announcement of a drag out of its screen, in both its forms, and the
// begin payload it carries: a decoded announcement of the length-prefixed form
// reads back the same after the encoder.
#include "FuzzSupport.h"
#include "wire/FileOfferPayload.h"

using namespace kavro;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    RemoteDragInfo info;
    try {
        info = decodeRemoteDragInfo(ByteView(data, size));
    } catch (const WireCodingError& error) {
        FUZZ_CHECK(error.errorCase() == WireCodingError::Case::truncated ||
                   error.errorCase() == WireCodingError::Case::invalidUTF8 ||
                   error.errorCase() == WireCodingError::Case::invalidValue);
        return 0;
    }
    FUZZ_CHECK(info.count >= 0);
    FUZZ_CHECK(info.detail.size() + info.httpBeginPayload.size() <= size);
    // The older form has no count test; the encoder writes only the newer.
    if (info.count >= 1) FUZZ_CHECK(decodeRemoteDragInfo(encodeRemoteDragInfo(info)) == info);
    try {
        (void)HTTPFileBeginPayload::decode(ByteView(info.httpBeginPayload));
    } catch (const WireCodingError&) {
    }
    return 0;
}
