#include "wire/WireCodingError.h"

#include <cstdio>
#include <utility>

namespace kavro {

namespace {

std::string describe(WireCodingError::Case errorCase, int64_t first, int64_t second,
                     const std::string& text) {
    using Case = WireCodingError::Case;
    switch (errorCase) {
        case Case::truncated:
            return "truncated packet: expected " + std::to_string(first) + " bytes, remaining " +
                   std::to_string(second);
        case Case::invalidMagic: {
            char buffer[64];
            std::snprintf(buffer, sizeof buffer, "invalid magic: expected 0x%08X, actual 0x%08X",
                          static_cast<unsigned>(first), static_cast<unsigned>(second));
            return buffer;
        }
        case Case::invalidVersion:
            return "invalid version: expected " + std::to_string(first) + ", actual " +
                   std::to_string(second);
        case Case::invalidHeaderSize:
            return "invalid header size: expected " + std::to_string(first) + ", actual " +
                   std::to_string(second);
        case Case::invalidValue:
            return "invalid value: " + text;
        case Case::payloadTooLarge:
            return "payload too large: limit " + std::to_string(first) + ", actual " + std::to_string(second);
        case Case::invalidUTF8:
            return "invalid UTF-8 payload";
        case Case::invalidUTF16:
            return "invalid UTF-16LE payload";
    }
    return {};
}

}  // namespace

WireCodingError::WireCodingError(Case errorCase, int64_t first, int64_t second, std::string text)
    : case_(errorCase),
      first_(first),
      second_(second),
      text_(std::move(text)),
      description_(describe(errorCase, first, second, text_)) {}

WireCodingError WireCodingError::truncated(int64_t expected, int64_t remaining) {
    return {Case::truncated, expected, remaining, {}};
}
WireCodingError WireCodingError::invalidMagic(uint32_t expected, uint32_t actual) {
    return {Case::invalidMagic, expected, actual, {}};
}
WireCodingError WireCodingError::invalidVersion(uint16_t expected, uint16_t actual) {
    return {Case::invalidVersion, expected, actual, {}};
}
WireCodingError WireCodingError::invalidHeaderSize(int64_t expected, int64_t actual) {
    return {Case::invalidHeaderSize, expected, actual, {}};
}
WireCodingError WireCodingError::invalidValue(std::string text) {
    return {Case::invalidValue, 0, 0, std::move(text)};
}
WireCodingError WireCodingError::payloadTooLarge(int64_t limit, int64_t actual) {
    return {Case::payloadTooLarge, limit, actual, {}};
}
WireCodingError WireCodingError::invalidUTF8() {
    return {Case::invalidUTF8, 0, 0, {}};
}
WireCodingError WireCodingError::invalidUTF16() {
    return {Case::invalidUTF16, 0, 0, {}};
}

}  // namespace kavro
