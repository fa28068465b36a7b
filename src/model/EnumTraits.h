// Text forms of enumerations: each enumeration lists its raw values in case
// order in an EnumTraits specialisation; rawValue() and fromRawValue<E>()
// convert both ways (exact, case-sensitive).
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace kavro {

template <typename E>
struct EnumTraits;

template <typename E>
constexpr std::string_view rawValue(E value) {
    return EnumTraits<E>::rawValues[static_cast<size_t>(value)];
}

template <typename E>
std::optional<E> fromRawValue(std::string_view text) {
    const auto& values = EnumTraits<E>::rawValues;
    for (size_t i = 0; i < values.size(); ++i) {
        if (values[i] == text) return static_cast<E>(i);
    }
    return std::nullopt;
}

template <typename E>
std::string rawString(E value) {
    return std::string(rawValue(value));
}

}  // namespace kavro
