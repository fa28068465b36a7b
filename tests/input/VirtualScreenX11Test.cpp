// The virtual screen as a person uses it: a private Xvfb whose screen XRandR
// splits into two monitors (side by side, or stacked), the real controller
// input session with its TCP client, the virtual screen controller with the
// X11 event tap, and a record server for the peer in another network
// namespace. XTest pushes the pointer against the chosen outer edge; the
// screen (read from the server's frame buffer, cursor drawn in) shows the
// cursor gone, the pointer stays put, records arrive with the mapped remote
// positions, typed keys reach the peer and not the focused local window; a
// push back across the peer's facing edge returns the pointer and releases
// the keyboard and mouse.
#include <gtest/gtest.h>

#include <algorithm>

#include "input/VirtualScreenRig.h"

namespace kavro::test {
namespace {

using S = VirtualScreenState;
struct Layout {
    std::string name;
    VirtualScreenRig::Options desk;
    // Against the inner edge between the monitors, then against the outer edge of the chosen side.
    Point inner, outer;
    InputPacket entered;
    // Where the cursor waits while held (the centre of the monitor it left).
    Point held;
    // A motion, and the remote pointer it leads to (factor sqrt(3 * 2.25): 1920x1080 over 640x480).
    int dx, dy;
    InputPacket moved;
    // Away from the facing edge (arms the return), then back across it.
    int armX, armY, backX, backY;
    // The local return point, 32 inside the outer edge at the place matching the remote pointer.
    Point returned;
};

const Layout layouts[] = {
    {"SideBySide",
     {1280, 480, {"L", 0, 0, 640, 480}, {"R", 640, 0, 640, 480}, S::right},
     {639, 240},
     {1279, 240},
     InputHotPathSink::moveRecord(1, 539),
     {960, 240},
     10,
     5,
     InputHotPathSink::moveRecord(26, 552),
     20,
     0,
     -40,
     0,
     {1248, 246}},
    {"Stacked",
     {640, 960, {"T", 0, 0, 640, 480}, {"B", 0, 480, 640, 480}, S::down},
     {320, 479},
     {320, 959},
     InputHotPathSink::moveRecord(959, 1),
     {320, 720},
     10,
     5,
     InputHotPathSink::moveRecord(985, 13),
     0,
     20,
     0,
     -40,
     {329, 928}},
};

class VirtualScreenX11Test : public testing::TestWithParam<Layout> {
  protected:
    void SetUp() override {
        VirtualScreenRig::Outcome outcome{};
        std::string reason;
        rig = VirtualScreenRig::create(GetParam().desk, outcome, reason);
        if (outcome == VirtualScreenRig::Outcome::unavailable) GTEST_SKIP() << reason;
        ASSERT_TRUE(rig) << reason;
        ASSERT_TRUE(rig->hands().openFocusedWindow(40, 40, 120, 80));
    }

    std::unique_ptr<VirtualScreenRig> rig;
};

TEST_P(VirtualScreenX11Test, PushingAgainstTheOuterEdgeDrivesThePeerUntilThePointerComesBack) {
    const Layout& layout = GetParam();
    VirtualScreenRig& desk = *rig;
    DeskHands& hands = desk.hands();
    // Typing here reaches the focused window; the cursor is on screen.
    hands.moveTo({300, 300});
    hands.type(38);
    ASSERT_TRUE(waitFor([&] { return hands.localKeyPresses() == 1; }));
    ASSERT_TRUE(waitFor([&] { return desk.frameBuffer().cursorPixelsNear(300, 300) > 20; }));

    // The edge between the two monitors leads nowhere.
    hands.moveTo(layout.inner);
    pause(0.3);
    EXPECT_TRUE(desk.records().empty());
    EXPECT_TRUE(hands.keyboardIsFree());

    // The outer edge: the peer's pointer appears one pixel inside its facing edge.
    hands.moveTo(layout.outer);
    ASSERT_TRUE(desk.recordArrives(layout.entered));
    EXPECT_EQ(desk.records().front(),
              InputHotPathSink::keyStateSyncRecord({InputKeyboardStateFlags::numLock}));
    ASSERT_TRUE(waitFor([&] { return hands.pointer() == layout.held; }));
    ASSERT_TRUE(
        waitFor([&] { return desk.frameBuffer().cursorPixelsNear(layout.held.x, layout.held.y) == 0; }));
    EXPECT_EQ(desk.frameBuffer().cursorPixelsNear(layout.outer.x, layout.outer.y), 0);
    const std::string entered = std::string("已进入远程虚拟屏（") + sideCharacter(layout.desk.side) + "）";
    ASSERT_TRUE(waitFor([&] { return desk.message() == entered; }));
    EXPECT_FALSE(hands.keyboardIsFree());

    // The mouse moves the peer's pointer; the local pointer stays where it waits.
    pause(0.25);
    hands.moveBy(layout.dx, layout.dy);
    ASSERT_TRUE(desk.recordArrives(layout.moved));
    ASSERT_TRUE(waitFor([&] { return hands.pointer() == layout.held; }));

    // Keys go to the peer and to no local window.
    hands.type(38);
    const auto a = *windowsKeyDescriptor(0);
    ASSERT_TRUE(desk.recordArrives(InputHotPathSink::keyRecord(a, false, true)));
    const auto all = desk.records();
    EXPECT_NE(std::find(all.begin(), all.end(), InputHotPathSink::keyRecord(a, true, true)), all.end());
    EXPECT_EQ(hands.localKeyPresses(), 0);

    // Back across the facing edge: the pointer returns inside the edge it left, input is free again.
    hands.moveBy(layout.armX, layout.armY);
    pause(0.05);
    hands.moveBy(layout.backX, layout.backY);
    ASSERT_TRUE(waitFor([&] { return desk.message() == "已返回本地屏幕"; }));
    ASSERT_TRUE(waitFor([&] { return hands.keyboardIsFree(); }));
    const Point back = hands.pointer();
    EXPECT_NEAR(back.x, layout.returned.x, 1.0);
    EXPECT_NEAR(back.y, layout.returned.y, 1.0);
    ASSERT_TRUE(waitFor([&] { return desk.frameBuffer().cursorPixelsNear(back.x, back.y) > 20; }));
    const size_t sent = desk.records().size();
    hands.type(38);
    ASSERT_TRUE(waitFor([&] { return hands.localKeyPresses() == 1; }));
    pause(0.1);
    EXPECT_EQ(desk.records().size(), sent);
}

INSTANTIATE_TEST_SUITE_P(TwoMonitors, VirtualScreenX11Test, testing::ValuesIn(layouts),
                         [](const testing::TestParamInfo<Layout>& info) { return info.param.name; });

}  // namespace
}  // namespace kavro::test
