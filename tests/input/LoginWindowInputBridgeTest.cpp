// The login-window bridge on a recording event system: what each post becomes,
// the connection it opens once and again after losing it, and the text of the
// last result.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "input/LoginWindowInputBridge.h"
#include "support/fakes/FakeLoginWindowEventSystem.h"

namespace kavro::test {
namespace {

using platform::LoginWindowEvent;
using platform::LoginWindowEventResult;
using Type = platform::InputEventType;

class LoginWindowInputBridgeTest : public testing::Test {
  protected:
    std::shared_ptr<FakeLoginWindowEventSystem> system = std::make_shared<FakeLoginWindowEventSystem>();
    LoginWindowInputBridge bridge{system};
};

TEST_F(LoginWindowInputBridgeTest, OpensOnceAndRecordsTheIdentity) {
    EXPECT_EQ(bridge.lastErrorText(), "-");
    EXPECT_EQ(bridge.lastStatus(), 0);
    EXPECT_TRUE(bridge.openConnection());
    EXPECT_EQ(bridge.lastErrorText(),
              "open success status=0x00000000 display=:0 authority=/run/greeter/auth euid=0 egid=0");
    system->postResult = {0, "", "changed"};
    EXPECT_TRUE(bridge.openConnection());
    EXPECT_EQ(system->opens, 1);
    EXPECT_TRUE(bridge.isConnectionOpen());
    bridge.closeConnection();
    EXPECT_FALSE(bridge.isConnectionOpen());
    EXPECT_EQ(system->closes, 1);
    EXPECT_EQ(bridge.lastErrorText(), "close success status=0x00000000 -");
}

TEST_F(LoginWindowInputBridgeTest, FailedOpenIsRecordedAndTriedAgainByTheNextPost) {
    system->openResult = {platform::loginWindowStatusNotFound, "locate-greeter-display",
                          "no active session on seat0"};
    EXPECT_FALSE(bridge.openConnection());
    EXPECT_EQ(bridge.lastStatus(), platform::loginWindowStatusNotFound);
    EXPECT_EQ(bridge.lastErrorText(),
              "locate-greeter-display IOReturn status=0xe00002f0 no active session on seat0");
    EXPECT_FALSE(bridge.postKeyboardKeyCode(0, true, 0));
    EXPECT_EQ(system->opens, 2);
    EXPECT_TRUE(system->posted.empty());

    system->openResult = {};
    EXPECT_TRUE(bridge.postKeyboardKeyCode(0, true, 0));
    EXPECT_EQ(system->opens, 3);
    EXPECT_EQ(bridge.lastErrorText(), "keyboard-key success status=0x00000000 display=:0");
}

TEST_F(LoginWindowInputBridgeTest, KeysModifiersAndPointerEvents) {
    ASSERT_TRUE(bridge.openConnection());
    const auto key = loginWindowKeyEvent;
    const auto pointer = [](Type type, int16_t x, int16_t y, uint8_t button, uint8_t pressure, bool down) {
        return loginWindowPointerEvent(type, x, y, button, pressure, down);
    };
    struct Case {
        const char* name;
        std::function<bool()> post;
        LoginWindowEvent expected;
        std::string operation;
    } cases[] = {
        {"key A down", [&] { return bridge.postKeyboardKeyCode(0, true, 0); },
         key(Type::keyDown, 0, true, 0, 0), "keyboard-key"},
        {"key A up", [&] { return bridge.postKeyboardKeyCode(0, false, 0); },
         key(Type::keyUp, 0, false, 0, 0), "keyboard-key"},
        {"left Shift down", [&] { return bridge.postKeyboardKeyCode(56, true, 0x20000); },
         key(Type::flagsChanged, 56, true, 0x20000, 1), "keyboard-flags"},
        {"Caps Lock released still a flags change",
         [&] { return bridge.postKeyboardKeyCode(57, false, 0x10000); },
         key(Type::flagsChanged, 57, false, 0x10000, 1), "keyboard-flags"},
        {"right Command", [&] { return bridge.postKeyboardKeyCode(54, true, 0); },
         key(Type::flagsChanged, 54, true, 0, 1), "keyboard-flags"},
        {"F17 is no modifier", [&] { return bridge.postKeyboardKeyCode(64, true, 0); },
         key(Type::keyDown, 64, true, 0, 0), "keyboard-key"},
        {"move", [&] { return bridge.postMouseMoveX(10.9, 20.2, 0, 0); },
         pointer(Type::mouseMoved, 10, 20, 0, 0, false), "mouse-move"},
        {"left drag", [&] { return bridge.postMouseMoveX(1, 2, 0x1 | 0x2, 0); },
         pointer(Type::leftMouseDragged, 1, 2, 0, 255, false), "mouse-move"},
        {"right drag", [&] { return bridge.postMouseMoveX(1, 2, 0x2, 0); },
         pointer(Type::rightMouseDragged, 1, 2, 1, 255, false), "mouse-move"},
        {"other drag without a known bit", [&] { return bridge.postMouseMoveX(1, 2, 0x10, 0); },
         pointer(Type::otherMouseDragged, 1, 2, 2, 255, false), "mouse-move"},
        {"beyond 16 bits", [&] { return bridge.postMouseMoveX(70000, -1.5, 0, 0); },
         pointer(Type::mouseMoved, 4464, -1, 0, 0, false), "mouse-move"},
        {"right button down", [&] { return bridge.postMouseButton(1, true, 5, 6, 0); },
         pointer(Type::rightMouseDown, 5, 6, 1, 255, true), "mouse-button"},
        {"fourth button up", [&] { return bridge.postMouseButton(3, false, 5, 6, 0); },
         pointer(Type::otherMouseUp, 5, 6, 3, 0, false), "mouse-button"},
    };
    for (const auto& c : cases) {
        system->posted.clear();
        EXPECT_TRUE(c.post()) << c.name;
        ASSERT_EQ(system->posted.size(), 1u) << c.name;
        EXPECT_EQ(system->posted[0], c.expected) << c.name;
        EXPECT_TRUE(bridge.lastErrorText().starts_with(c.operation + " success")) << c.name;
    }
}

TEST_F(LoginWindowInputBridgeTest, RefusedPostsAndALostConnection) {
    ASSERT_TRUE(bridge.openConnection());
    system->postResult = {platform::loginWindowStatusBadArgument, "", "display=:0 key has no X key"};
    EXPECT_FALSE(bridge.postKeyboardKeyCode(10, true, 0));
    EXPECT_EQ(bridge.lastStatus(), platform::loginWindowStatusBadArgument);
    EXPECT_EQ(bridge.lastErrorText(),
              "keyboard-key kIOReturnBadArgument status=0xe00002c2 display=:0 key has no X key");
    EXPECT_TRUE(bridge.isConnectionOpen());

    system->postResult = {platform::loginWindowStatusNotOpen, "", "display=:0 connection lost"};
    EXPECT_FALSE(bridge.postKeyboardKeyCode(0, true, 0));
    EXPECT_EQ(bridge.lastErrorText(),
              "keyboard-key kIOReturnNotOpen status=0xe00002cd display=:0 connection lost");
    EXPECT_FALSE(bridge.isConnectionOpen());
    system->postResult = {};
    EXPECT_TRUE(bridge.postKeyboardKeyCode(0, false, 0));
    EXPECT_EQ(system->opens, 2);
}

TEST(LoginWindowInputBridgeNames, StatusNamesAndModifierCodes) {
    struct Case {
        int32_t status;
        const char* name;
    } cases[] = {{0, "success"},
                 {platform::loginWindowStatusNotPrivileged, "kIOReturnNotPrivileged"},
                 {platform::loginWindowStatusBadArgument, "kIOReturnBadArgument"},
                 {platform::loginWindowStatusUnsupported, "kIOReturnUnsupported"},
                 {platform::loginWindowStatusNotOpen, "kIOReturnNotOpen"},
                 {platform::loginWindowStatusNotFound, "IOReturn"},
                 {platform::loginWindowStatusError, "IOReturn"},
                 {-1, "IOReturn"}};
    for (const auto& c : cases) EXPECT_EQ(LoginWindowInputBridge::statusName(c.status), c.name) << c.status;
    for (uint16_t code = 50; code < 66; ++code) {
        EXPECT_EQ(LoginWindowInputBridge::isModifierKeyCode(code), code >= 54 && code <= 62) << code;
    }
}

}  // namespace
}  // namespace kavro::test
