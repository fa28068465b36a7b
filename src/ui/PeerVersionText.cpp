#include "ui/PeerVersionText.h"

#include <regex>

namespace kavro {

namespace {

// ASCII whitespace and newlines, the no-break space and the ideographic space.
size_t whitespaceLength(const std::string& text, size_t at) {
    const auto byte = static_cast<unsigned char>(text[at]);
    if (byte == ' ' || (byte >= '\t' && byte <= '\r')) return 1;
    if (text.compare(at, 2, "\xC2\xA0") == 0) return 2;
    if (text.compare(at, 3, "\xE3\x80\x80") == 0) return 3;
    if (text.compare(at, 3, "\xE2\x80\xA8") == 0 || text.compare(at, 3, "\xE2\x80\xA9") == 0) return 3;
    return 0;
}

std::string trimmedWhitespace(const std::string& text) {
    size_t begin = 0;
    while (begin < text.size()) {
        const size_t length = whitespaceLength(text, begin);
        if (length == 0) break;
        begin += length;
    }
    size_t end = text.size();
    // Whitespace sequences are at most three bytes long.
    while (end > begin) {
        size_t length = 0;
        for (size_t back = 1; back <= 3 && back <= end - begin; ++back) {
            if (whitespaceLength(text, end - back) == back) {
                length = back;
                break;
            }
        }
        if (length == 0) break;
        end -= length;
    }
    return text.substr(begin, end - begin);
}

}  // namespace

std::optional<std::string> normalizedVersionText(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    const std::string value = trimmedWhitespace(*text);
    if (value.empty()) return std::nullopt;

    static const std::regex dated("^[vV]?[0-9]{8}(?:\\.[0-9]+)+");
    std::smatch match;
    if (std::regex_search(value, match, dated, std::regex_constants::match_continuous)) {
        std::string result = match.str(0);
        if (result[0] == 'v' || result[0] == 'V') result.erase(0, 1);
        return result;
    }

    std::string piece;
    for (size_t at = 0; at < value.size();) {
        const size_t space = whitespaceLength(value, at);
        if (space > 0 || value[at] == '_' || value[at] == '<' || value[at] == '>') {
            if (!piece.empty()) return piece;
            at += space > 0 ? space : 1;
            continue;
        }
        piece += value[at++];
    }
    if (!piece.empty()) return piece;
    return std::nullopt;
}

}  // namespace kavro
