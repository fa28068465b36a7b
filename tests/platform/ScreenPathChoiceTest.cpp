#include <gtest/gtest.h>

#include "platform/linux/ScreenPathChoice.h"

namespace kavro::test {
namespace {

TEST(ScreenPathChoiceTest, TheSessionTypeChoosesAndTheOverrideWins) {
    struct Case {
        const char* override;
        const char* sessionType;
        const char* waylandDisplay;
        std::string description;
    };
    const std::vector<Case> cases = {
        {nullptr, "wayland", "wayland-0", "screen=portal reason=XDG_SESSION_TYPE=wayland"},
        {nullptr, "wayland", nullptr, "screen=portal reason=XDG_SESSION_TYPE=wayland"},
        // A compositor running without the session type set (a nested one, a bare start).
        {nullptr, nullptr, "wayland-1", "screen=portal reason=WAYLAND_DISPLAY=wayland-1"},
        {nullptr, "tty", "wayland-1", "screen=portal reason=WAYLAND_DISPLAY=wayland-1"},
        {nullptr, "x11", nullptr, "screen=x11 reason=XDG_SESSION_TYPE=x11 no-WAYLAND_DISPLAY"},
        {nullptr, nullptr, nullptr, "screen=x11 reason=XDG_SESSION_TYPE=unset no-WAYLAND_DISPLAY"},
        {nullptr, nullptr, "", "screen=x11 reason=XDG_SESSION_TYPE=unset no-WAYLAND_DISPLAY"},
        {"x11", "wayland", "wayland-0", "screen=x11 reason=KAVRO_SCREEN=x11"},
        {"portal", "x11", nullptr, "screen=portal reason=KAVRO_SCREEN=portal"},
        {"pipewire", "wayland", nullptr,
         "screen=portal reason=XDG_SESSION_TYPE=wayland (KAVRO_SCREEN=pipewire ignored)"},
        {"", "x11", nullptr, "screen=x11 reason=XDG_SESSION_TYPE=x11 no-WAYLAND_DISPLAY"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(platform::chooseScreenPath(c.override, c.sessionType, c.waylandDisplay).description(),
                  c.description);
    }
}

}  // namespace
}  // namespace kavro::test
