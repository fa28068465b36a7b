// The begin payload of a peer's file offer and the key=value escapes it uses:
// a decoded payload reads back the same after the encoder, and any value
// survives escaping on one line.
#include <string>

#include "FuzzSupport.h"
#include "wire/FileOfferPayload.h"

using namespace kavro;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        const HTTPFileBeginPayload payload = HTTPFileBeginPayload::decode(ByteView(data, size));
        FUZZ_CHECK(static_cast<uint32_t>(payload.direction) <= 2);
        FUZZ_CHECK(HTTPFileBeginPayload::decode(payload.encodedText()) == payload);
    } catch (const WireCodingError& error) {
        FUZZ_CHECK(error.errorCase() == WireCodingError::Case::invalidUTF8 ||
                   error.errorCase() == WireCodingError::Case::invalidValue);
    }

    for (const auto& [key, value] : parseKeyValueLines(text)) {
        FUZZ_CHECK(key.find_first_of("=\n") == std::string::npos);
    }
    const std::string escaped = escapePayloadValue(text);
    FUZZ_CHECK(escaped.find_first_of("\r\n") == std::string::npos);
    FUZZ_CHECK(unescapePayloadValue(escaped) == text);
    return 0;
}
