// JSON records on disk: keys sorted, pretty printed with two-space indents and
// "key" : value pairs, absent optionals left out by the callers.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace kavro {

using Json = nlohmann::json;

// Pretty text with sorted keys and a trailing line feed-less end, as records are stored.
std::string encodePrettySortedJSON(const Json& value);

// Parses text; none on malformed input (never throws).
std::optional<Json> parseJSON(std::string_view text);

}  // namespace kavro
