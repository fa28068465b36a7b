#include "startup/StartupText.h"

#include "base/Text.h"
#include "startup/StartupFolder.h"

namespace kavro {

std::optional<std::string> readUTF8(const StartupFolder& folder, const std::string& name) {
    auto text = folder.read(name);
    if (!text || !isValidUTF8(*text)) return std::nullopt;
    return text;
}

std::vector<std::string> whitespaceTokens(std::string_view text) {
    std::vector<std::string> tokens;
    std::string current;
    for (char c : text) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
            if (!current.empty()) tokens.push_back(std::move(current));
            current.clear();
        } else {
            current += c;
        }
    }
    if (!current.empty()) tokens.push_back(std::move(current));
    return tokens;
}

}  // namespace kavro
