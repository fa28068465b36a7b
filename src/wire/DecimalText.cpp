#include "wire/DecimalText.h"

#include <limits>

namespace kavro {

std::optional<Decimal> parseDecimal(std::string_view text) {
    Decimal result;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        result.negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        if (result.magnitude > (std::numeric_limits<uint64_t>::max() - digit) / 10) return std::nullopt;
        result.magnitude = result.magnitude * 10 + digit;
    }
    return result;
}

}  // namespace kavro
