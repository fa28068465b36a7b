// The virtual screen's router on virtual time: entry on each side (plain and
// as a file drag), the multi-display arrangements, motion, stabilisation,
// arming and pressure of the return edge, Escape, forwarding failures, keys,
// modifiers, wheel and buttons, and the verified release of a file drag.
#include <gtest/gtest.h>

#include "input/CaptureFakes.h"
#include "input/virtual_screen/VirtualScreenEventRouter.h"
#include "support/LogCapture.h"
#include "support/ManualExecutor.h"
#include "support/fakes/FakeVirtualScreenEventTap.h"

namespace kavro::test {
namespace {

using S = VirtualScreenState;
using Type = platform::GlobalInputEventType;
using platform::GlobalInputEvent;

constexpr Rect laptop{0, 0, 1440, 900};

VirtualScreenLocalScreen screen(Rect frame) {
    return {frame, frame, 1, "screen"};
}

class VirtualScreenEventRouterTest : public testing::Test {
  protected:
    void SetUp() override {
        pointer->setEventTap(tap);
        router = VirtualScreenEventRouter::create(bridge, pointer, queue);
        router->onEnter = [this](const VirtualScreenEnterAction& a) {
            enters.push_back(a);
            return acceptEntry;
        };
        router->onMove = [this](const VirtualScreenMoveAction& a) {
            moves.push_back(a);
            return forward;
        };
        router->onButton = [this](const VirtualScreenButtonAction& a) {
            buttons.push_back(a);
            return forward;
        };
        router->onWheel = [this](const VirtualScreenWheelAction& a) {
            wheels.push_back(a);
            return forward;
        };
        router->onKey = [this](const VirtualScreenKeyAction& a) {
            keys.push_back(a);
            return forward;
        };
        router->onFlags = [this](const VirtualScreenFlagsAction& a) {
            flags.push_back(a);
            return forward;
        };
        router->onExit = [this](const VirtualScreenExitAction& a) { exits.push_back(a); };
    }

    void configure(S side, std::vector<VirtualScreenLocalScreen> screens, Size remote = {3840, 2160},
                   bool canEnter = true) {
        VirtualScreenRuntimeConfiguration configuration;
        configuration.direction = side;
        configuration.canEnterRemote = canEnter;
        configuration.remoteDesktopSize = remote;
        configuration.screens = std::move(screens);
        router->updateConfiguration(configuration);
        queue->runPending();
    }
    bool send(GlobalInputEvent event) { return router->handle(event); }
    bool moveTo(Point location, Type type = Type::mouseMoved) {
        GlobalInputEvent event;
        event.type = type;
        event.location = location;
        return send(event);
    }
    bool motion(int64_t dx, int64_t dy, Type type = Type::mouseMoved) {
        GlobalInputEvent event;
        event.type = type;
        event.deltaX = dx;
        event.deltaY = dy;
        return send(event);
    }
    bool key(Type type, uint16_t code, uint64_t modifierFlags = 0, bool repeat = false) {
        GlobalInputEvent event;
        event.type = type;
        event.keyCode = code;
        event.modifierFlags = modifierFlags;
        event.autorepeat = repeat;
        return send(event);
    }
    bool button(Type type, int64_t number = 0) {
        GlobalInputEvent event;
        event.type = type;
        event.buttonNumber = number;
        return send(event);
    }
    bool wheel(int64_t lines, double points = 0) {
        GlobalInputEvent event;
        event.type = Type::scrollWheel;
        event.scrollLines = lines;
        event.scrollPoints = points;
        return send(event);
    }
    void advance(double seconds) { queue->advance(seconds); }
    // Entered at the left edge of the laptop display, past warp suppression and stabilisation.
    void enterLeft(Size remote) {
        configure(S::left, {screen(laptop)}, remote);
        ASSERT_TRUE(moveTo({1, 450}));
        advance(0.2);
    }
    VirtualScreenEventRouter::State state() { return router->state(); }

    LogCapture log;
    std::shared_ptr<ManualExecutor> queue = std::make_shared<ManualExecutor>();
    std::shared_ptr<FakeGlobalPointer> globalPointer = std::make_shared<FakeGlobalPointer>();
    std::shared_ptr<VirtualScreenPointer> pointer = std::make_shared<VirtualScreenPointer>(globalPointer);
    std::shared_ptr<FakeVirtualScreenEventTap> tap =
        std::make_shared<FakeVirtualScreenEventTap>(nullptr, nullptr, true);
    std::shared_ptr<VirtualScreenFileDragBridge> bridge = std::make_shared<VirtualScreenFileDragBridge>();
    std::shared_ptr<VirtualScreenEventRouter> router;
    bool acceptEntry = true;
    bool forward = true;
    std::vector<VirtualScreenEnterAction> enters;
    std::vector<VirtualScreenMoveAction> moves;
    std::vector<VirtualScreenButtonAction> buttons;
    std::vector<VirtualScreenWheelAction> wheels;
    std::vector<VirtualScreenKeyAction> keys;
    std::vector<VirtualScreenFlagsAction> flags;
    std::vector<VirtualScreenExitAction> exits;
};

TEST_F(VirtualScreenEventRouterTest, EntersAtEachOuterEdgeWithinItsBand) {
    struct Case {
        S side;
        Point entering;
        Point notEntering;
        Point remote;
        Point fileDragEntering;
        Point fileDragNotEntering;
    };
    const Case cases[] = {
        {S::left, {3, 450}, {4, 450}, {3838, 1079.5}, {32, 450}, {33, 450}},
        {S::right, {1437, 450}, {1436, 450}, {1, 1079.5}, {1408, 450}, {1407, 450}},
        {S::up, {720, 3}, {720, 4}, {1919.5, 2158}, {720, 32}, {720, 33}},
        {S::down, {720, 897}, {720, 896}, {1919.5, 1}, {720, 868}, {720, 867}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(rawString(c.side));
        SetUp();
        enters.clear();
        configure(c.side, {screen(laptop)});
        EXPECT_FALSE(moveTo(c.notEntering));
        // A drag without a file from the file manager never crosses.
        EXPECT_FALSE(moveTo(c.entering, Type::leftMouseDragged));
        EXPECT_FALSE(moveTo(c.entering, Type::rightMouseDragged));
        ASSERT_TRUE(enters.empty());
        EXPECT_TRUE(moveTo(c.entering));
        ASSERT_EQ(enters.size(), 1u);
        EXPECT_EQ(enters[0].remotePoint, c.remote);
        EXPECT_EQ(enters[0].screenFrame, laptop);
        EXPECT_FALSE(enters[0].enteredByLeftFileDrag);
        EXPECT_TRUE(state().active);
        EXPECT_EQ(state().localPinPoint, c.entering);

        // The same side entered by a file drag from the file manager: a wider band.
        SetUp();
        enters.clear();
        tap->calls.clear();
        tap->escapeTags.clear();
        configure(c.side, {screen(laptop)});
        bridge->setPhysicalLeftButtonDown(true);
        bridge->setCandidateAvailable(true);
        EXPECT_FALSE(moveTo(c.fileDragNotEntering, Type::leftMouseDragged));
        EXPECT_TRUE(bridge->flags().candidateAvailable);
        EXPECT_TRUE(moveTo(c.fileDragEntering, Type::leftMouseDragged));
        ASSERT_EQ(enters.size(), 1u);
        EXPECT_TRUE(enters[0].enteredByLeftFileDrag);
        EXPECT_FALSE(bridge->flags().candidateAvailable);
        EXPECT_TRUE(state().leftButtonDown);
        EXPECT_TRUE(state().virtualFileDragStartRemotePoint.has_value());
        // The native drag is cancelled with the tagged Escape before the pin.
        ASSERT_FALSE(tap->calls.empty());
        EXPECT_EQ(tap->calls.front(), "escape");
        EXPECT_EQ(tap->escapeTags, std::vector<uint64_t>{VirtualScreenEventRouter::finderDragEscapeTag});
    }
}

TEST_F(VirtualScreenEventRouterTest, EntryPinsTheCursorWhereItCrossed) {
    configure(S::right, {screen(laptop)});
    ASSERT_TRUE(moveTo({1439, 100}));
    EXPECT_EQ(tap->calls, (std::vector<std::string>{"associate 1", "warp 1439,100", "associate 0"}));
    EXPECT_TRUE(log.contains("start local=1439,100 mode=single-warp-decoupled"));
    EXPECT_TRUE(
        log.contains("direction=right local_appkit=1439,100 cursor_quartz=1439,100 remote=1,239 edge=3 "
                     "file_drag=0 remote_drag_start=- stabilize_ms=180 return_arm=64 exit_pressure=48 "
                     "screen={{0, 0}, {1440, 900}} input_forwarding=armed"));
}

TEST_F(VirtualScreenEventRouterTest, EntryNeedsTheConfigurationTheCooldownsAndAnAcceptingInputPath) {
    // Not allowed, no remote size, disabled: the pointer stays.
    configure(S::left, {screen(laptop)}, {1920, 1080}, false);
    EXPECT_FALSE(moveTo({0, 10}));
    VirtualScreenRuntimeConfiguration noSize;
    noSize.direction = S::left;
    noSize.canEnterRemote = true;
    noSize.screens = {screen(laptop)};
    router->updateConfiguration(noSize);
    queue->runPending();
    EXPECT_FALSE(moveTo({0, 10}));
    configure(S::left, {}, {1920, 1080});
    EXPECT_FALSE(moveTo({0, 10}));
    configure(S::disabled, {screen(laptop)});
    EXPECT_FALSE(moveTo({0, 10}));
    EXPECT_TRUE(enters.empty());

    // The input path refuses: the pointer stays and says why.
    configure(S::left, {screen(laptop)});
    acceptEntry = false;
    EXPECT_FALSE(moveTo({0, 10}));
    EXPECT_EQ(enters.size(), 1u);
    EXPECT_FALSE(state().active);
    EXPECT_TRUE(log.contains(
        "[WARN] [VSCREEN][INPUT] [bg] entry rejected because remote input route is unavailable"));

    // After a return the edge is closed for 0.18 s.
    acceptEntry = true;
    ASSERT_TRUE(moveTo({0, 10}));
    router->requestExit("test");
    queue->runPending();
    advance(0.17);
    EXPECT_FALSE(moveTo({0, 10}));
    advance(0.011);
    EXPECT_TRUE(moveTo({0, 10}));
}

TEST_F(VirtualScreenEventRouterTest, MultiDisplayArrangementsEnterOnlyAtOuterEdges) {
    const Rect left{0, 0, 1280, 1024};
    const Rect right{1280, 0, 1280, 1024};
    const Rect top{0, 0, 1920, 1080};
    const Rect bottom{0, 1080, 1920, 1080};
    struct Case {
        std::string layout;
        std::vector<Rect> frames;
        S side;
        Point inner;
        Point outer;
        Rect outerFrame;
        Point remote;
    };
    const Case cases[] = {
        {"side by side", {left, right}, S::right, {1279, 512}, {2559, 512}, right, {1, 539.5}},
        {"side by side", {left, right}, S::left, {1280, 512}, {0, 512}, left, {1918, 539.5}},
        {"side by side, right display primary", {right, left}, S::left, {1280, 0}, {0, 0}, left, {1918, 0}},
        {"stacked", {top, bottom}, S::down, {960, 1079}, {960, 2159}, bottom, {960, 1}},
        {"stacked", {top, bottom}, S::up, {960, 1080}, {960, 0}, top, {960, 1078}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.layout + " " + rawString(c.side));
        SetUp();
        enters.clear();
        std::vector<VirtualScreenLocalScreen> screens;
        for (const auto& f : c.frames) screens.push_back(screen(f));
        configure(c.side, screens, {1920, 1080});
        EXPECT_FALSE(moveTo(c.inner));
        EXPECT_TRUE(enters.empty());
        EXPECT_TRUE(moveTo(c.outer));
        ASSERT_EQ(enters.size(), 1u);
        EXPECT_EQ(enters[0].screenFrame, c.outerFrame);
        EXPECT_NEAR(enters[0].remotePoint.x, c.remote.x, 1.0);
        EXPECT_NEAR(enters[0].remotePoint.y, c.remote.y, 1.0);
    }
}

TEST_F(VirtualScreenEventRouterTest, MotionIsScaledAndTheFirstMomentsDoNotReturn) {
    configure(S::left, {screen(laptop)}, {3840, 2160});
    ASSERT_TRUE(moveTo({1, 450}));
    // The pin warp's own motion.
    EXPECT_TRUE(motion(-50, 0));
    EXPECT_TRUE(moves.empty());
    advance(0.07);
    // Back towards the local display while stabilising: swallowed, nothing moves.
    EXPECT_TRUE(motion(30, 0));
    EXPECT_TRUE(moves.empty());
    EXPECT_TRUE(motion(-10, 4));
    ASSERT_EQ(moves.size(), 1u);
    EXPECT_NEAR(moves[0].deltaX, -25.298, 1e-3);
    EXPECT_NEAR(moves[0].remotePoint.x, 3838 - 25.298, 1e-3);
    EXPECT_NEAR(moves[0].remotePoint.y, 1079.5 + 10.119, 1e-3);
    // Motion is clamped to the remote desktop.
    EXPECT_TRUE(motion(0, 5000));
    EXPECT_EQ(moves.back().remotePoint.y, 2159);
    EXPECT_TRUE(motion(-5000, -5000));
    EXPECT_EQ(moves.back().remotePoint, (Point{0, 0}));
    EXPECT_TRUE(exits.empty());
}

TEST_F(VirtualScreenEventRouterTest, ReturnNeedsArmingThenEnoughPressureInOneGo) {
    enterLeft({2880, 1800});  // factor 2
    ASSERT_EQ(state().remotePoint, (Point{2878, 899.5}));
    // Pushing back from 1 pixel inside: not armed, no amount of pushing returns.
    for (int i = 0; i < 20; ++i) EXPECT_TRUE(motion(30, 0));
    EXPECT_TRUE(exits.empty());
    EXPECT_FALSE(state().returnEdgeArmed);
    // 64 remote pixels away arms the edge.
    EXPECT_TRUE(motion(-32, 0));
    EXPECT_TRUE(state().returnEdgeArmed);
    EXPECT_EQ(state().remotePoint.x, 2815);
    EXPECT_TRUE(log.contains("return armed remote=2815,899 distance=64"));
    EXPECT_TRUE(motion(31, 0));  // to 2877: not beyond the edge
    EXPECT_EQ(state().edgePressure, 0);
    EXPECT_TRUE(motion(10, 0));
    EXPECT_TRUE(motion(10, 0));
    EXPECT_EQ(state().edgePressure, 40);
    // A motion that does not push beyond the edge resets the pressure.
    EXPECT_TRUE(motion(0, 5));
    EXPECT_EQ(state().edgePressure, 0);
    EXPECT_TRUE(motion(10, 0));
    EXPECT_TRUE(motion(10, 0));
    EXPECT_TRUE(exits.empty());
    EXPECT_TRUE(motion(14, 0));  // 40 + 28 >= 48
    ASSERT_EQ(exits.size(), 1u);
    EXPECT_EQ(exits[0].reason, "pointer crossed return edge");
    // Back 32 points inside the edge it left, at the height matching the remote pointer.
    EXPECT_EQ(exits[0].localReturnPoint.x, 32);
    EXPECT_NEAR(exits[0].localReturnPoint.y, (899.5 + 10) / 1799 * 900, 1e-9);
    EXPECT_FALSE(state().active);
    EXPECT_TRUE(
        log.contains("reason=pointer crossed return edge cursor_quartz=32,455 "
                     "return_anchor=mapped-edge cooldown_ms=180"));
}

TEST_F(VirtualScreenEventRouterTest, EscapeLeavesAndIsNotSent) {
    enterLeft({1920, 1080});
    EXPECT_TRUE(key(Type::keyDown, 53));
    EXPECT_TRUE(keys.empty());
    ASSERT_EQ(exits.size(), 1u);
    EXPECT_EQ(exits[0].reason, "escape");
    // Its release reaches the local desktop.
    EXPECT_FALSE(key(Type::keyUp, 53));
    // The router's own tagged Escape passes even on the peer's screen.
    configure(S::left, {screen(laptop)}, {1920, 1080});
    advance(0.2);
    ASSERT_TRUE(moveTo({0, 10}));
    GlobalInputEvent tagged;
    tagged.type = Type::keyDown;
    tagged.keyCode = 53;
    tagged.userData = VirtualScreenEventRouter::finderDragEscapeTag;
    EXPECT_FALSE(send(tagged));
    EXPECT_TRUE(state().active);
}

TEST_F(VirtualScreenEventRouterTest, AFailedForwardLeavesTheRemoteScreenAndSwallowsTheEvent) {
    struct Case {
        std::string kind;
        std::function<bool()> event;
    };
    const Case cases[] = {
        {"mouse-move", [this] { return motion(-10, 0); }},
        {"mouse-button", [this] { return button(Type::rightMouseDown, 1); }},
        {"mouse-wheel", [this] { return wheel(1); }},
        {"keyboard", [this] { return key(Type::keyDown, 0); }},
        {"keyboard-flags", [this] { return key(Type::flagsChanged, 56, modifierFlags::shift); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        SetUp();
        exits.clear();
        enterLeft({1920, 1080});
        forward = false;
        EXPECT_TRUE(c.event());
        ASSERT_EQ(exits.size(), 1u);
        EXPECT_EQ(exits[0].reason, "remote input forwarding failed: " + c.kind);
        EXPECT_TRUE(log.contains("forward failed kind=" + c.kind + "; returning to local screen"));
        forward = true;
    }
}

TEST_F(VirtualScreenEventRouterTest, ButtonsWheelAndKeysOnThePeersScreen) {
    enterLeft({1920, 1080});
    const Point at = state().remotePoint;
    EXPECT_TRUE(button(Type::leftMouseDown));
    EXPECT_TRUE(button(Type::leftMouseUp));
    EXPECT_TRUE(button(Type::otherMouseDown, 2));
    EXPECT_TRUE(button(Type::otherMouseUp, 2));
    // Buttons beyond the middle one are swallowed and not sent.
    EXPECT_TRUE(button(Type::otherMouseDown, 3));
    EXPECT_TRUE(button(Type::otherMouseUp, 3));
    ASSERT_EQ(buttons.size(), 4u);
    EXPECT_EQ(buttons[0],
              (VirtualScreenButtonAction{RemoteMouseButton::left, true, at, false, std::nullopt}));
    EXPECT_EQ(buttons[1].down, false);
    EXPECT_EQ(buttons[2].button, RemoteMouseButton::middle);

    // Precise scrolling collects ten points per notch; lines are clamped to 8 notches.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(wheel(0, 3));
    EXPECT_TRUE(wheels.empty());
    EXPECT_TRUE(wheel(0, 3));
    ASSERT_EQ(wheels.size(), 1u);
    EXPECT_EQ(wheels[0].delta, 120);
    EXPECT_DOUBLE_EQ(state().preciseWheelRemainder, 2);
    EXPECT_TRUE(wheel(-2));
    EXPECT_TRUE(wheel(25));
    EXPECT_EQ(wheels[1].delta, -240);
    EXPECT_EQ(wheels[2].delta, 960);
    EXPECT_DOUBLE_EQ(state().preciseWheelRemainder, 2);

    // Keys go with the flags of their event; Num Lock is the router's own.
    EXPECT_TRUE(key(Type::keyDown, 0, modifierFlags::shift | modifierFlags::capsLock));
    EXPECT_TRUE(key(Type::keyDown, 0, 0, true));
    EXPECT_TRUE(key(Type::keyDown, 71));
    EXPECT_TRUE(key(Type::keyDown, 71, 0, true));
    EXPECT_TRUE(key(Type::keyUp, 71));
    ASSERT_EQ(keys.size(), 5u);
    EXPECT_TRUE(keys[0].modifierSnapshot.shiftDown);
    EXPECT_TRUE(keys[0].modifierSnapshot.capsLockOn);
    EXPECT_TRUE(keys[0].modifierSnapshot.numLockOn);
    EXPECT_TRUE(keys[1].isRepeat);
    EXPECT_FALSE(keys[2].modifierSnapshot.numLockOn);
    EXPECT_FALSE(keys[3].modifierSnapshot.numLockOn);  // a repeat does not toggle
    EXPECT_FALSE(state().numLockOn);

    // A key outside the table is swallowed and named in a warning.
    GlobalInputEvent unknown;
    unknown.type = Type::keyDown;
    unknown.nativeKeyCode = 201;
    EXPECT_TRUE(send(unknown));
    EXPECT_EQ(keys.size(), 5u);
    EXPECT_TRUE(log.contains("[WARN] [VSCREEN][KEY] [bg] unmapped mac_keycode=201"));
    EXPECT_TRUE(exits.empty());
}

TEST_F(VirtualScreenEventRouterTest, ModifierPairsAndCapsLock) {
    enterLeft({1920, 1080});
    const uint64_t shift = modifierFlags::shift;
    struct Step {
        uint16_t code;
        uint64_t flags;
        std::optional<bool> down;
        bool synchronizeOnly;
    };
    const Step steps[] = {
        {56, shift, true, false},                           // left Shift
        {60, shift, true, false},                           // right Shift
        {56, shift, false, false},                          // left Shift up, right still holds the flag
        {60, 0, false, false},                              // right Shift up
        {59, modifierFlags::control, true, false},          // Control
        {59, 0, false, false},                              //
        {57, modifierFlags::capsLock, std::nullopt, true},  // Caps Lock: the state only
    };
    for (const auto& s : steps) EXPECT_TRUE(key(Type::flagsChanged, s.code, s.flags));
    ASSERT_EQ(flags.size(), std::size(steps));
    for (size_t i = 0; i < flags.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(flags[i].descriptor.macKeyCode, steps[i].code);
        EXPECT_EQ(flags[i].down, steps[i].down);
        EXPECT_EQ(flags[i].synchronizeOnly, steps[i].synchronizeOnly);
    }
    EXPECT_TRUE(flags.back().modifierSnapshot.capsLockOn);
    // A key with no modifier role as a flags change sends nothing.
    EXPECT_TRUE(key(Type::flagsChanged, 0));
    EXPECT_EQ(flags.size(), std::size(steps));
}

TEST_F(VirtualScreenEventRouterTest, AFileDragReleaseIsVerifiedBeforeItIsSent) {
    configure(S::left, {screen(laptop)}, {1920, 1080});
    bridge->setPhysicalLeftButtonDown(true);
    bridge->setCandidateAvailable(true);
    globalPointer->buttons = platform::GlobalPointer::leftButton;
    ASSERT_TRUE(moveTo({20, 450}, Type::leftMouseDragged));
    const Point start = state().remotePoint;
    // The release that cancelling the native drag produced: the button is still held.
    EXPECT_TRUE(button(Type::leftMouseUp));
    EXPECT_TRUE(buttons.empty());
    advance(0.2);
    EXPECT_TRUE(buttons.empty());
    EXPECT_TRUE(log.contains("ignored synthetic left-up after entry physical_left=1 attempts=4"));
    advance(1);
    EXPECT_TRUE(state().enteredByLeftFileDrag);

    // The real release: verified at the second check, sent as the drop, the stay goes on.
    EXPECT_TRUE(motion(-20, 0, Type::leftMouseDragged));
    EXPECT_TRUE(button(Type::leftMouseUp));
    advance(0.035);
    globalPointer->buttons = 0;
    advance(0.035);
    ASSERT_EQ(buttons.size(), 1u);
    EXPECT_EQ(buttons[0].button, RemoteMouseButton::left);
    EXPECT_FALSE(buttons[0].down);
    EXPECT_TRUE(buttons[0].virtualFileDrag);
    EXPECT_EQ(buttons[0].virtualFileDragStartRemotePoint, start);
    EXPECT_TRUE(state().active);
    EXPECT_FALSE(state().enteredByLeftFileDrag);
    EXPECT_TRUE(log.contains("verified physical left-up release=1 handled=1 attempts=2 stay_remote=1"));
    EXPECT_TRUE(log.contains("local file drop completed; virtual-screen control remains active"));
    // Afterwards a click is a plain click.
    EXPECT_TRUE(button(Type::leftMouseDown));
    EXPECT_FALSE(buttons.back().virtualFileDrag);
}

TEST_F(VirtualScreenEventRouterTest, AStaleFileDragCandidateIsConsumedAtTheEdge) {
    configure(S::left, {screen(laptop)}, {1920, 1080});
    bridge->setCandidateAvailable(true);
    // The button is no longer held: not a drag that may cross.
    EXPECT_FALSE(moveTo({10, 450}, Type::leftMouseDragged));
    EXPECT_TRUE(enters.empty());
    EXPECT_TRUE(tap->escapeTags.empty());
}

TEST_F(VirtualScreenEventRouterTest, ConfigurationOffAndStopLeaveTheRemoteScreen) {
    enterLeft({1920, 1080});
    configure(S::left, {screen(laptop)}, {1920, 1080}, false);
    ASSERT_EQ(exits.size(), 1u);
    EXPECT_EQ(exits[0].reason, "configuration disabled");
    configure(S::left, {screen(laptop)}, {1920, 1080});
    advance(0.2);
    ASSERT_TRUE(moveTo({0, 10}));
    tap->calls.clear();
    router->stop();
    ASSERT_EQ(exits.size(), 2u);
    EXPECT_EQ(exits[1].reason, "router stop");
    EXPECT_EQ(state().configuration, VirtualScreenRuntimeConfiguration{});
    EXPECT_EQ(tap->calls, std::vector<std::string>{"associate 1"});
    // Requests for an exit while local do nothing.
    router->requestExit("again");
    queue->runPending();
    EXPECT_EQ(exits.size(), 2u);
}

}  // namespace
}  // namespace kavro::test
