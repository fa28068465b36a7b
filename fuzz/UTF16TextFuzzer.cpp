// UTF-16LE text conversion both ways.
#include <string>

#include "FuzzSupport.h"
#include "base/Text.h"
#include "wire/LittleEndian.h"

using namespace kavro;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const ByteView bytes(data, size);
    try {
        const std::string text = decodeUTF16LE(bytes);
        FUZZ_CHECK(size % 2 == 0);
        FUZZ_CHECK(sanitizedUTF8(text) == text);
        FUZZ_CHECK(decodeUTF16LE(utf16LEData(text)) == text);
    } catch (const WireCodingError& error) {
        FUZZ_CHECK(size % 2 == 1 && error == WireCodingError::invalidUTF16());
    }

    // Any text goes out; it comes back as its well-formed form up to the first NUL.
    const std::string_view raw(reinterpret_cast<const char*>(data), size);
    std::string expected = sanitizedUTF8(raw);
    expected = expected.substr(0, expected.find('\0'));
    const Bytes encoded = utf16LEData(raw);
    FUZZ_CHECK(encoded.size() >= 2 && encoded[encoded.size() - 1] == 0 && encoded[encoded.size() - 2] == 0);
    FUZZ_CHECK(decodeUTF16LE(encoded) == expected);
    return 0;
}
