#include "platform/SystemSettings.h"

#include <cctype>

namespace kavro::platform {

namespace {

// A scheme (a letter, then letters, digits, "+", "-" or "."), a colon and something after it.
bool isURL(const std::string& text) {
    const size_t colon = text.find(':');
    if (colon == 0 || colon == std::string::npos || colon + 1 >= text.size()) return false;
    if (!std::isalpha(static_cast<unsigned char>(text[0]))) return false;
    for (size_t i = 1; i < colon; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return false;
    }
    for (unsigned char c : text) {
        if (c <= 0x20 || c == 0x7F) return false;
    }
    return true;
}
}  // namespace

void openSystemSettings(SystemSettingsOpener& opener, const std::vector<std::string>& urls) {
    for (const auto& url : urls) {
        if (isURL(url) && opener.openURL(url)) return;
    }
    opener.openSettingsApplication();
}

void openPrivacySettings(SystemSettingsOpener& opener, const std::string& /*anchor*/) {
    openSystemSettings(opener, {});
}

}  // namespace kavro::platform
