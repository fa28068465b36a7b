// Decimal numbers as the text messages of the link write them: an optional
// sign, then one or more ASCII digits and nothing else.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kavro {

struct Decimal {
    bool negative = false;
    uint64_t magnitude = 0;
};

// None for an empty text, any other character, or a magnitude past 64 bits.
std::optional<Decimal> parseDecimal(std::string_view text);

}  // namespace kavro
