// Tables kept by enumeration: enumTable<E, T>({...}) holds one entry for each
// case of a scoped enumeration whose cases run 0, 1, 2, … in declaration
// order, and a table that misses a case or has one too many does not compile.
// Text forms: each enumeration lists its raw values in such a table in an
// EnumTraits specialisation; rawValue() and fromRawValue<E>() convert both
// ways (exact, case-sensitive).
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kavro {

namespace enum_cases {

// GCC and Clang spell a template's enumeration argument by its case name, or
// as "(Type)N" when N names no case; that difference is the only thing read.
template <auto Value>
constexpr bool isNamedCase() {
    const std::string_view signature = __PRETTY_FUNCTION__;
    const size_t start = signature.find("Value = ") + 8;
    const std::string_view spelled = signature.substr(start, signature.find_first_of(";]", start) - start);
    const size_t close = spelled.rfind(')');
    if (spelled.empty() || spelled.front() != '(' || close == std::string_view::npos) return true;
    const std::string_view number = spelled.substr(close + 1);
    return number.empty() || number.find_first_not_of("0123456789") != std::string_view::npos;
}

template <typename E, size_t N = 0>
constexpr size_t countFrom() {
    if constexpr (isNamedCase<static_cast<E>(N)>()) {
        return countFrom<E, N + 1>();
    } else {
        return N;
    }
}

}  // namespace enum_cases

// How many cases E has, counted from 0 up to the first value that names none.
template <typename E>
inline constexpr size_t enumCaseCount = enum_cases::countFrom<E>();

template <typename E, typename T, size_t N>
constexpr std::array<T, N> enumTable(T (&&entries)[N]) {
    static_assert(N == enumCaseCount<E>, "the table needs exactly one entry for each case, in case order");
    return std::to_array(std::move(entries));
}

template <typename E>
struct EnumTraits;

template <typename E>
constexpr const auto& rawValuesOf() {
    static_assert(EnumTraits<E>::rawValues.size() == enumCaseCount<E>, "a raw value for each case");
    return EnumTraits<E>::rawValues;
}

template <typename E>
constexpr std::string_view rawValue(E value) {
    return rawValuesOf<E>()[static_cast<size_t>(value)];
}

template <typename E>
std::optional<E> fromRawValue(std::string_view text) {
    const auto& values = rawValuesOf<E>();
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
