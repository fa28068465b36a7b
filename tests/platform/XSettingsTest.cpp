// The desktop's settings as an X settings manager publishes them: the parser
// of its property, and the double-click interval the event poster reads from
// a stand-in manager on a private Xvfb server.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/linux/x11/X11EventPoster.h"
#include "platform/linux/x11/XSettings.h"
#include "support/x11/XInput2Listener.h"
#include "support/x11/XvfbDisplay.h"

namespace kavro::test {
namespace {

// One integer setting and one string setting before it, little-endian.
std::vector<uint8_t> settingsBytes(const std::string& name, int32_t value, bool bigEndian = false) {
    std::vector<uint8_t> bytes;
    const auto card = [&](uint32_t v, int width) {
        for (int i = 0; i < width; ++i) {
            const int shift = bigEndian ? 8 * (width - 1 - i) : 8 * i;
            bytes.push_back(static_cast<uint8_t>(v >> shift));
        }
    };
    const auto text = [&](const std::string& s) {
        bytes.insert(bytes.end(), s.begin(), s.end());
        while (bytes.size() % 4) bytes.push_back(0);
    };
    bytes = {static_cast<uint8_t>(bigEndian ? 1 : 0), 0, 0, 0};
    card(1, 4);          // serial
    card(2, 4);          // settings
    bytes.push_back(1);  // string
    bytes.push_back(0);
    card(12, 2);
    text("Net/ThemeNam");
    card(0, 4);
    card(5, 4);
    text("Adwai");
    bytes.push_back(0);  // integer
    bytes.push_back(0);
    card(static_cast<uint32_t>(name.size()), 2);
    text(name);
    card(0, 4);
    card(static_cast<uint32_t>(value), 4);
    return bytes;
}

TEST(XSettingsTest, IntegersAreReadAndMalformedDataIsRefused) {
    const auto little = settingsBytes("Net/DoubleClickTime", 250);
    const auto big = settingsBytes("Net/DoubleClickTime", 250, true);
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        std::string setting;
        std::optional<int32_t> expected;
    };
    auto truncated = little;
    truncated.resize(truncated.size() - 2);
    auto badOrder = little;
    badOrder[0] = 7;
    auto manySettings = little;
    manySettings[8] = 0xFF;  // more settings announced than present
    const std::vector<Case> cases = {
        {"little-endian", little, "Net/DoubleClickTime", 250},
        {"big-endian", big, "Net/DoubleClickTime", 250},
        {"absent", little, "Net/DndDragThreshold", std::nullopt},
        {"a string is no integer", little, "Net/ThemeNam", std::nullopt},
        {"truncated value", truncated, "Net/DoubleClickTime", std::nullopt},
        {"unknown byte order", badOrder, "Net/DoubleClickTime", std::nullopt},
        {"more settings announced than present", manySettings, "Net/Missing", std::nullopt},
        {"empty", {}, "Net/DoubleClickTime", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(platform::xsettingsInteger(c.bytes.data(), c.bytes.size(), c.setting), c.expected)
            << c.name;
    }
}

TEST(XSettingsTest, ThePosterReadsTheDoubleClickIntervalOfTheSettingsManager) {
    XvfbDisplay xvfb;
    KAVRO_REQUIRE_XVFB(xvfb);
    EXPECT_EQ(platform::X11EventPoster(nullptr).doubleClickIntervalSeconds(), 0.4);
    XSettingsManagerStandIn manager(settingsBytes("Net/DoubleClickTime", 250));
    EXPECT_EQ(platform::X11EventPoster(nullptr).doubleClickIntervalSeconds(), 0.25);
}

}  // namespace
}  // namespace kavro::test
