#include "platform/SystemSettings.h"

#include <cctype>
#include <mutex>

#include "platform/linux/XdgSystemSettingsOpener.h"

namespace kavro::platform {

namespace {
std::mutex mutex;
std::shared_ptr<SystemSettingsOpener> openerOverride;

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

std::shared_ptr<SystemSettingsOpener> systemSettingsOpener() {
    static const auto system = std::make_shared<XdgSystemSettingsOpener>();
    std::lock_guard lock(mutex);
    return openerOverride ? openerOverride : system;
}

void setSystemSettingsOpener(std::shared_ptr<SystemSettingsOpener> opener) {
    std::lock_guard lock(mutex);
    openerOverride = std::move(opener);
}

void openSystemSettings(const std::vector<std::string>& urls) {
    const auto opener = systemSettingsOpener();
    for (const auto& url : urls) {
        if (isURL(url) && opener->openURL(url)) return;
    }
    opener->openSettingsApplication();
}

std::vector<std::string> privacySettingsURLs(const std::string& anchor) {
    return {"x-apple.systempreferences:com.apple.preference.security?" + anchor,
            "x-apple.systempreferences:com.apple.settings.PrivacySecurity.extension?" + anchor};
}

void openPrivacySettings(const std::string& anchor) {
    openSystemSettings(privacySettingsURLs(anchor));
}

}  // namespace kavro::platform
