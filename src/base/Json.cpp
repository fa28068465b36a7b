#include "base/Json.h"

#include <map>

namespace kavro {

namespace {

void encode(const Json& value, int depth, std::string& out) {
    const std::string indent(static_cast<size_t>(depth + 1) * 2, ' ');
    const std::string closing(static_cast<size_t>(depth) * 2, ' ');
    if (value.is_object()) {
        if (value.empty()) {
            out += "{\n\n" + closing + "}";
            return;
        }
        // nlohmann's default object is already ordered by key; sort anyway for ordered_json inputs.
        std::map<std::string, const Json*> sorted;
        for (auto it = value.begin(); it != value.end(); ++it) sorted[it.key()] = &it.value();
        out += "{\n";
        bool first = true;
        for (const auto& [key, child] : sorted) {
            if (!first) out += ",\n";
            first = false;
            out += indent + Json(key).dump() + " : ";
            encode(*child, depth + 1, out);
        }
        out += "\n" + closing + "}";
    } else if (value.is_array()) {
        if (value.empty()) {
            out += "[\n\n" + closing + "]";
            return;
        }
        out += "[\n";
        for (size_t i = 0; i < value.size(); ++i) {
            if (i) out += ",\n";
            out += indent;
            encode(value[i], depth + 1, out);
        }
        out += "\n" + closing + "]";
    } else {
        out += value.dump(-1, ' ', false, Json::error_handler_t::replace);
    }
}

}  // namespace

std::string encodePrettySortedJSON(const Json& value) {
    std::string out;
    encode(value, 0, out);
    return out;
}

std::optional<Json> parseJSON(std::string_view text) {
    Json parsed = Json::parse(text.begin(), text.end(), nullptr, false);
    if (parsed.is_discarded()) return std::nullopt;
    return parsed;
}

}  // namespace kavro
