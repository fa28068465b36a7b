// Small text helpers used across subsystems.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavro {

inline bool startsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}
inline bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}
inline bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}
// How log lines spell a flag: "1" or "0".
inline std::string flagText(bool value) {
    return value ? "1" : "0";
}

std::string join(const std::vector<std::string>& parts, std::string_view separator);
std::vector<std::string> split(std::string_view text, char separator);
std::string trimmed(std::string_view text);  // ASCII whitespace at both ends
std::string toLowerASCII(std::string_view text);
std::string toUpperASCII(std::string_view text);

// "%.Nf" formatting without locale surprises.
std::string formatFixed(double value, int digits);

// The shortest decimal that reads back as the same double, with at least one
// digit after the point ("30.0", "0.1", "1e-05", "1e+16", "nan", "inf").
std::string shortestDecimal(double value);

// Replaces invalid UTF-8 sequences by U+FFFD.
std::string sanitizedUTF8(std::string_view bytes);
bool isValidUTF8(std::string_view bytes);
// The UTF-16 code units of a valid UTF-8 text.
size_t utf16Length(std::string_view utf8);

// Case-insensitive comparison where runs of digits compare by numeric value:
// "Mac 9" < "Mac 10". Result < 0, 0 or > 0.
int localizedStandardCompare(std::string_view a, std::string_view b);

std::optional<int64_t> parseInt64(std::string_view text);
// "%XX" escapes turned back into bytes (either case of hex digit; "+" stays);
// none when an escape is cut short or not hexadecimal. The bytes may be any.
std::optional<std::string> percentDecoded(std::string_view text);
// The path with every byte outside the unreserved set and "/" percent-encoded.
std::string percentEncodedPath(std::string_view path);
// "file://" and the percent-encoded path.
std::string fileURI(const std::string& path);
std::optional<uint64_t> parseUInt64(std::string_view text);

}  // namespace kavro
