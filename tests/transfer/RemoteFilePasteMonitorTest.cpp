#include <gtest/gtest.h>

#include "support/ManualExecutor.h"
#include "support/fakes/FakeKeyDownMonitor.h"
#include "transfer/files/RemoteFilePasteMonitor.h"

namespace kavro::test {
namespace {

using Key = platform::KeyDownEvent;
constexpr uint32_t keyV = RemoteFilePasteMonitor::pasteKeyCode;
constexpr uint32_t keyC = 46;

struct PasteMonitorFixture {
    PasteMonitorFixture() {
        monitor->onPaste = [this] { ++pastes; };
        monitor->start();
    }
    ManualClock clock;
    std::shared_ptr<FakeKeyDownMonitor> keys = std::make_shared<FakeKeyDownMonitor>();
    std::shared_ptr<RemoteFilePasteMonitor> monitor = RemoteFilePasteMonitor::create(keys, clock);
    int pastes = 0;
};

TEST(RemoteFilePasteMonitorTest, ControlVWithAnyOtherModifiersIsAPaste) {
    struct Case {
        std::string name;
        uint32_t keyCode;
        uint32_t modifiers;
        bool paste;
    };
    const std::vector<Case> cases = {
        {"Control+V", keyV, Key::control, true},
        {"Control+Shift+V", keyV, Key::control | Key::shift, true},
        {"Control+Alt+Super+V", keyV, Key::control | Key::alt | Key::super, true},
        {"V alone", keyV, 0, false},
        {"Shift+V", keyV, Key::shift, false},
        {"Alt+V", keyV, Key::alt, false},
        {"Super+V", keyV, Key::super, false},
        {"Control+C", keyC, Key::control, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PasteMonitorFixture f;
        f.keys->press(c.keyCode, c.modifiers);
        EXPECT_EQ(f.pastes, c.paste ? 1 : 0);
    }
}

TEST(RemoteFilePasteMonitorTest, AtMostOnePastePerQuarterSecond) {
    PasteMonitorFixture f;
    // The first press after the start counts.
    f.keys->press(keyV, Key::control);
    EXPECT_EQ(f.pastes, 1);
    // A held key repeating every 30 ms: once per 0.25 s.
    for (int i = 0; i < 30; ++i) {
        f.clock.advance(0.03);
        f.keys->press(keyV, Key::control);
    }
    EXPECT_EQ(f.pastes, 4);
    f.clock.advance(0.3);
    f.keys->press(keyV, Key::control);
    f.clock.advance(0.2);
    f.keys->press(keyV, Key::control);
    EXPECT_EQ(f.pastes, 5) << "0.2 s apart: one";
    f.clock.advance(0.3);
    f.keys->press(keyV, Key::control);
    EXPECT_EQ(f.pastes, 6) << "0.3 s apart: two";
}

TEST(RemoteFilePasteMonitorTest, StopEndsTheObservationAndStartingTwiceObservesOnce) {
    PasteMonitorFixture f;
    f.monitor->start();
    EXPECT_EQ(f.keys->starts, 2);
    EXPECT_EQ(f.keys->stops, 1);
    f.keys->press(keyV, Key::control);
    EXPECT_EQ(f.pastes, 1);
    f.monitor->stop();
    f.monitor->stop();
    EXPECT_EQ(f.keys->stops, 2);
    f.clock.advance(1);
    f.keys->press(keyV, Key::control);
    EXPECT_EQ(f.pastes, 1);
}

}  // namespace
}  // namespace kavro::test
