#include "startup/LocalPeerIdentity.h"

#include <locale.h>
#include <wctype.h>

#include <cstdlib>
#include <vector>

#include "base/Text.h"
#include "base/UUID.h"
#include "platform/HostNames.h"
#include "platform/UserDefaults.h"
#include "runtime/Logger.h"

namespace kavro {

namespace {

constexpr size_t peerIDLength = 12;

std::vector<char32_t> decodeUTF8(const std::string& text) {
    std::string valid = sanitizedUTF8(text);
    std::vector<char32_t> out;
    for (size_t i = 0; i < valid.size();) {
        auto c = static_cast<unsigned char>(valid[i]);
        size_t length = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        char32_t value = length == 1 ? c : c & (0xFF >> (length + 1));
        for (size_t k = 1; k < length; ++k)
            value = (value << 6) | (static_cast<unsigned char>(valid[i + k]) & 0x3F);
        out.push_back(value);
        i += length;
    }
    return out;
}

void appendUTF8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Marks that belong to the character before them (combining marks, variation
// selectors, joiners and what a joiner joins, skin-tone modifiers).
bool extendsPrevious(char32_t c) {
    return (c >= 0x0300 && c <= 0x036F) || (c >= 0x1AB0 && c <= 0x1AFF) || (c >= 0x1DC0 && c <= 0x1DFF) ||
           (c >= 0x20D0 && c <= 0x20FF) || (c >= 0xFE00 && c <= 0xFE0F) || (c >= 0xFE20 && c <= 0xFE2F) ||
           c == 0x200D || (c >= 0x1F3FB && c <= 0x1F3FF) || (c >= 0xE0100 && c <= 0xE01EF);
}

// The first `count` user-perceived characters; a CR LF pair is one character.
std::vector<char32_t> prefixCharacters(const std::vector<char32_t>& text, size_t count) {
    std::vector<char32_t> out;
    size_t characters = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        char32_t c = text[i];
        bool continues = !out.empty() &&
                         (extendsPrevious(c) || out.back() == 0x200D || (c == U'\n' && out.back() == U'\r'));
        if (!continues) {
            if (characters == count) break;
            ++characters;
        }
        out.push_back(c);
    }
    return out;
}

std::string upperCased(const std::vector<char32_t>& text) {
    static locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    std::string out;
    for (char32_t c : text) {
        char32_t upper = c;
        if (utf8) {
            upper = static_cast<char32_t>(towupper_l(static_cast<wint_t>(c), utf8));
        } else if (c >= U'a' && c <= U'z') {
            upper = c - U'a' + U'A';
        }
        appendUTF8(out, upper);
    }
    return out;
}

std::string encodeUTF8(const std::vector<char32_t>& text) {
    std::string out;
    for (char32_t c : text) appendUTF8(out, c);
    return out;
}

// The stored form has no dashes.
std::string randomUUIDHex() {
    std::string text = randomUUIDString();
    std::erase(text, '-');
    return text;
}

std::string trimmedName(const std::string& text) {
    return trimmed(text);
}

}  // namespace

std::string sanitizedPeerText(const std::string& text) {
    std::string out = text;
    for (char& c : out) {
        if (c == ';' || c == '=' || c == '\n' || c == '\r') c = '_';
    }
    return out;
}

std::string localPeerID(const std::optional<std::string>& suffix) {
    std::optional<std::string> candidate = suffix;
    if (!candidate) {
        if (const char* value = std::getenv(peerIDSuffixEnvironmentVariable)) candidate = std::string(value);
    }
    if (candidate && !candidate->empty()) {
        std::string cut = encodeUTF8(prefixCharacters(decodeUTF8(*candidate), peerIDLength));
        return upperCased(decodeUTF8(sanitizedPeerText(cut)));
    }
    auto defaults = platform::UserDefaults::standard();
    auto stored = defaults.string(localPeerUUIDDefaultsKey);
    if (stored && !stored->empty()) return upperCased(prefixCharacters(decodeUTF8(*stored), peerIDLength));
    std::string created = randomUUIDHex();
    // Not stored: the next process makes another id; nothing else depends on it.
    defaults.setString(localPeerUUIDDefaultsKey, created);
    return created.substr(0, peerIDLength);
}

std::string localPeerName(const platform::HostNameSource& hostNames) {
    const auto& names = hostNames;
    std::string name = trimmedName(names.localHostName());
    if (!name.empty()) return name;
    name = trimmedName(names.computerName());
    if (!name.empty()) return name;
    std::string hostName = names.hostName();
    name = hostName;  // when it has no piece between the dots
    for (const auto& piece : split(hostName, '.')) {
        if (piece.empty()) continue;
        name = piece;
        break;
    }
    name = trimmedName(name);
    if (!name.empty()) return name;
    return "Mac";
}

PeerIdentity makeLocalPeerIdentity(const platform::HostNameSource& hostNames,
                                   const std::optional<std::string>& suffix) {
    PeerIdentity identity;
    identity.name = sanitizedPeerText(localPeerName(hostNames));
    identity.id = "ROVU-MAC-" + identity.name + "-" + localPeerID(suffix);
    identity.version = kavroBuildVersion;
    identity.supportsMF444 = true;
    return identity;
}

}  // namespace kavro
