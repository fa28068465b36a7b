// The injector on a recording poster and a manual queue with its own virtual
// clock: what each record posts, with which point, click count and flags, and
// what the injector holds afterwards.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>

#include "base/ThreadPoolExecutor.h"
#include "input/InputInjector.h"
#include "input/LoginWindowEventPoster.h"
#include "model/KeyboardModifierFlags.h"
#include "runtime/Logger.h"
#include "support/LogCapture.h"
#include "support/ManualExecutor.h"
#include "support/fakes/FakeInputEventPoster.h"
#include "support/fakes/FakeLoginWindowEventSystem.h"
#include "support/fakes/FakeProcessTable.h"

namespace kavro::test {
namespace {

using platform::InputEvent;
using platform::InputEventType;
using testing::ElementsAre;
using testing::IsEmpty;

constexpr uint64_t tag = InputInjector::injectedEventTag;
constexpr uint64_t command = modifierFlags::command;
constexpr uint64_t shift = modifierFlags::shift;
constexpr uint64_t control = modifierFlags::control;
constexpr uint64_t capsLock = modifierFlags::capsLock;

InputEvent mouse(InputEventType type, Point at, int64_t button = 0, int64_t clicks = 0, uint64_t flags = 0) {
    InputEvent event;
    event.type = type;
    event.location = at;
    event.mouseButton = button;
    event.clickState = clicks;
    event.flags = flags;
    event.userData = tag;
    return event;
}

InputEvent key(uint16_t code, bool down, uint64_t flags = 0) {
    InputEvent event;
    event.type = down ? InputEventType::keyDown : InputEventType::keyUp;
    event.keyCode = code;
    event.flags = flags;
    return event;
}

InputEvent flagsChanged(uint64_t flags) {
    InputEvent event;
    event.type = InputEventType::flagsChanged;
    event.keyCode = 57;
    event.flags = flags;
    return event;
}

class InputInjectorTest : public testing::Test {
  protected:
    static inline const SessionGeneration generation{7};

    void SetUp() override { create(InputInjectionMode::normal); }
    void TearDown() override {
        injector.reset();
        logging::setClock(nullptr);
    }

    void create(InputInjectionMode mode, bool withPoster = true) {
        injector = InputInjector::create(mode, withPoster ? poster : nullptr, queue);
        restart(generation);
    }
    void restart(SessionGeneration of) {
        injector->start(of);
        active = of;
        queue->runPending();
        poster->take();
    }
    void send(InputPacket packet) { send(packet, active); }
    void send(InputPacket packet, SessionGeneration of) {
        injector->enqueue(packet, of);
        queue->runPending();
    }
    void move(int32_t x, int32_t y) { send({1, x, y, 0, 0}); }
    void button(int32_t which, bool down) { send({2, 0, 0, which, down ? 1 : 0}); }
    void click(int32_t which) {
        button(which, true);
        button(which, false);
    }
    void wheel(int32_t x, int32_t y, int32_t delta) { send({3, x, y, delta, 0}); }
    // A key by scan code and virtual key; flags as the record's data2.
    void windowsKey(int32_t scanCode, int32_t virtualKey, int32_t flags) {
        send({4, scanCode, 0, virtualKey, flags});
    }
    void press(int32_t scanCode, int32_t virtualKey, bool extended = false) {
        windowsKey(scanCode, virtualKey, 1 | (extended ? 2 : 0));
    }
    void release(int32_t scanCode, int32_t virtualKey, bool extended = false) {
        windowsKey(scanCode, virtualKey, extended ? 2 : 0);
    }
    void systemKey(int32_t code, int32_t value) { send({5, 0, 0, code, value}); }
    void advance(double seconds) { queue->manualClock().advance(seconds); }
    std::vector<InputEventType> types() {
        std::vector<InputEventType> result;
        for (const auto& event : poster->take()) result.push_back(event.type);
        return result;
    }

    std::shared_ptr<ManualExecutor> queue = std::make_shared<ManualExecutor>();
    std::shared_ptr<FakeInputEventPoster> poster = std::make_shared<FakeInputEventPoster>();
    std::shared_ptr<InputInjector> injector;
    SessionGeneration active = generation;
};

TEST_F(InputInjectorTest, RemotePixelsMapOntoTheMainDisplay) {
    struct Case {
        const char* name;
        platform::MainDisplayFrame frame;
        int32_t x, y;
        Point expected;
    };
    const std::vector<Case> cases = {
        {"clamped into a display of twice as many pixels as points",
         {{0, 0, 1440, 900}, 2880, 1800},
         -5,
         20000,
         {0, 899}},
        {"the last pixel lands on the last point", {{0, 0, 1280, 720}, 1280, 720}, 1279, 719, {1279, 719}},
        {"pixels scale onto points", {{0, 0, 1440, 900}, 2880, 1800}, 2879, 1799, {1439, 899}},
        {"a display away from the origin", {{-1280, 100, 1280, 720}, 1280, 720}, 640, 0, {-640, 100}},
        {"a display one pixel wide", {{50, 0, 1, 720}, 1, 720}, 900, 10, {50, 10}},
        {"pixels below the points count as points", {{0, 0, 100, 100}, 10, 10}, 99, 50, {99, 50}},
    };
    for (const auto& c : cases) {
        poster->frame = c.frame;
        move(c.x, c.y);
        EXPECT_THAT(poster->take(), ElementsAre(mouse(InputEventType::mouseMoved, c.expected))) << c.name;
        EXPECT_EQ(injector->lastPoint(), c.expected) << c.name;
    }
}

TEST_F(InputInjectorTest, WheelDeltasBecomeLineSteps) {
    struct Case {
        int32_t delta;
        std::optional<int32_t> lines;
    };
    // Beyond 20 notches a record is clamped: the largest delta must not keep the desktop busy.
    const std::vector<Case> cases = {
        {120, 1}, {240, 2},   {-360, -3}, {130, 1},     {60, 1},         {-1, -1},         {0, {}},
        {960, 8}, {2400, 20}, {2520, 20}, {-2640, -20}, {INT32_MAX, 20}, {INT32_MIN, -20},
    };
    move(100, 200);
    poster->take();
    LogCapture log(true);
    for (const auto& c : cases) {
        wheel(0, 0, c.delta);
        const auto events = poster->take();
        if (!c.lines) {
            EXPECT_THAT(events, IsEmpty()) << c.delta;
            continue;
        }
        ASSERT_EQ(events.size(), 1u) << c.delta;
        EXPECT_EQ(events[0].type, InputEventType::scrollWheel);
        EXPECT_EQ(events[0].scrollLines, *c.lines) << c.delta;
        EXPECT_EQ(events[0].location, std::nullopt);
        EXPECT_EQ(events[0].userData, tag);
    }
    // The clamp is told once for the burst.
    EXPECT_THAT(log.messages("INPUT][INJECT", "WARN"),
                ElementsAre("wheel delta clamped delta=2520 lines=20"));
    // A wheel record at (0, 0) leaves the pointer's place alone; one with a place moves it (not the pointer).
    EXPECT_EQ(injector->lastPoint(), (Point{100, 200}));
    wheel(300, 400, 120);
    EXPECT_EQ(injector->lastPoint(), (Point{300, 400}));
    EXPECT_THAT(types(), ElementsAre(InputEventType::scrollWheel));
}

TEST_F(InputInjectorTest, ClicksCountWithinTheIntervalAndDistance) {
    move(100, 100);
    poster->take();
    const auto clickCounts = [&] {
        std::vector<int64_t> counts;
        for (const auto& event : poster->take()) {
            if (event.type == InputEventType::leftMouseDown) counts.push_back(event.clickState);
        }
        return counts;
    };
    // Four quick clicks: 1, 2, 3, and 3 again; each release carries its press's count.
    for (int i = 0; i < 4; ++i) {
        click(0);
        advance(0.1);
    }
    EXPECT_THAT(clickCounts(), ElementsAre(1, 2, 3, 3));

    struct Case {
        const char* name;
        std::function<void()> between;  // after a completed click, before the next press
        int64_t expected;
    };
    const std::vector<Case> cases = {
        {"6 points away still continues", [&] { move(106, 100); }, 2},
        {"beyond the double-click interval starts over", [&] { advance(0.51); }, 1},
        {"7 points away starts over", [&] { move(107, 100); }, 1},
    };
    for (const auto& c : cases) {
        advance(1.0);
        move(100, 100);
        click(0);
        clickCounts();
        c.between();
        click(0);
        EXPECT_THAT(clickCounts(), ElementsAre(c.expected)) << c.name;
    }

    // Moving 7 points while pressed is a drag: the release completes no click.
    advance(1.0);
    move(100, 100);
    button(0, true);
    move(107, 100);
    move(100, 100);
    button(0, false);
    click(0);
    EXPECT_THAT(clickCounts(), ElementsAre(1, 1));

    // A press held longer than both the interval and 0.8 s completes no click.
    advance(1.0);
    button(0, true);
    advance(0.81);
    button(0, false);
    click(0);
    EXPECT_THAT(clickCounts(), ElementsAre(1, 1));
    // Held 0.7 s: shorter than 0.8 s, so it counts even past the double-click interval.
    advance(1.0);
    button(0, true);
    advance(0.7);
    button(0, false);
    click(0);
    EXPECT_THAT(clickCounts(), ElementsAre(1, 2));
}

TEST_F(InputInjectorTest, ButtonsPostAtThePointerWithDragTypesAndFlags) {
    std::vector<InjectedDragGestureEvent> gestures;
    injector->setRemoteDragGestureHandler(
        [&](const InjectedDragGestureEvent& event) { gestures.push_back(event); });
    move(10, 20);
    press(0x2A, 0xA0);  // left Shift
    button(0, true);
    move(30, 20);
    button(1, true);
    move(40, 20);
    button(0, false);
    move(50, 20);
    button(1, false);
    button(2, true);
    move(60, 20);
    button(2, false);
    button(3, true);
    const auto events = poster->take();
    // Button 3 does not exist: nothing is posted for it.
    ASSERT_EQ(events.size(), 12u);
    EXPECT_EQ(events[0], mouse(InputEventType::mouseMoved, {10, 20}));
    EXPECT_EQ(events[1], key(56, true, shift));
    EXPECT_EQ(events[2], mouse(InputEventType::leftMouseDown, {10, 20}, 0, 1, shift));
    EXPECT_EQ(events[3], mouse(InputEventType::leftMouseDragged, {30, 20}));
    EXPECT_EQ(events[4], mouse(InputEventType::rightMouseDown, {30, 20}, 1, 1, shift));
    // The left button wins while both are held.
    EXPECT_EQ(events[5], mouse(InputEventType::leftMouseDragged, {40, 20}));
    EXPECT_EQ(events[6], mouse(InputEventType::leftMouseUp, {40, 20}, 0, 1, shift));
    EXPECT_EQ(events[7], mouse(InputEventType::rightMouseDragged, {50, 20}, 1));
    EXPECT_EQ(events[8], mouse(InputEventType::rightMouseUp, {50, 20}, 1, 1, shift));
    EXPECT_EQ(events[9], mouse(InputEventType::otherMouseDown, {50, 20}, 2, 1, shift));
    EXPECT_EQ(events[10], mouse(InputEventType::otherMouseDragged, {60, 20}, 2));
    EXPECT_EQ(events[11], mouse(InputEventType::otherMouseUp, {60, 20}, 2, 1, shift));
    using Kind = InjectedDragGestureEvent::Kind;
    EXPECT_THAT(gestures, ElementsAre(InjectedDragGestureEvent{Kind::leftDown, {10, 20}, ""},
                                      InjectedDragGestureEvent{Kind::leftDragged, {30, 20}, ""},
                                      InjectedDragGestureEvent{Kind::leftDragged, {40, 20}, ""},
                                      InjectedDragGestureEvent{Kind::leftUp, {40, 20}, ""}));
}

TEST_F(InputInjectorTest, KeysResolveByScanCodeThenVirtualKeyWithTheNumLockRule) {
    struct Case {
        const char* name;
        int32_t scanCode, virtualKey;
        bool extended;
        bool numLockOn;
        uint16_t expected;
    };
    const std::vector<Case> cases = {
        {"scan code 0: the virtual key decides", 0, 0x41, false, true, 0},
        {"the scan code decides over the virtual key", 0x1E, 0x42, false, true, 0},
        {"keypad 4 with Num Lock off is Left Arrow whatever the virtual key", 0x4B, 0x64, false, false, 123},
        {"keypad 7 with Num Lock on", 0x47, 0x67, false, true, 89},
        {"keypad 7 with Num Lock off is Home", 0x47, 0x67, false, false, 115},
        {"extended 0x47 is Home from the scan map alone", 0x47, 0x24, true, true, 115},
        {"extended 0x47 ignores Num Lock", 0x47, 0x24, true, false, 115},
        {"virtual key 0x0D without a scan code: the later entry (keypad Enter)", 0, 0x0D, false, true, 76},
        {"scan code 0x1C is Return", 0x1C, 0x0D, false, true, 36},
        {"unknown scan code falls back on the virtual key (Command)", 0x7F, 0x5B, false, true, 55},
        {"generic Control", 0, 0x11, false, true, 59},
        {"Print Screen becomes F13", 0, 0x2C, false, true, 105},
        {"keypad minus is no numpad key", 0x4A, 0x6D, false, false, 78},
    };
    for (const auto& c : cases) {
        if (injector->remoteNumLockOn() != c.numLockOn) systemKey(3, c.numLockOn ? 8 : 0);
        poster->take();
        press(c.scanCode, c.virtualKey, c.extended);
        release(c.scanCode, c.virtualKey, c.extended);
        // A modifier's own press carries its flag.
        const uint64_t flags = c.expected == 55 ? command : c.expected == 59 ? control : 0;
        EXPECT_THAT(poster->take(), ElementsAre(key(c.expected, true, flags), key(c.expected, false)))
            << c.name;
    }
    // A key the table does not know posts nothing and changes nothing.
    LogCapture log;
    press(0, 0xE7);
    EXPECT_THAT(poster->take(), IsEmpty());
    EXPECT_THAT(injector->pressedKeys(), IsEmpty());
    EXPECT_THAT(log.messages("INPUT][INJECT", "WARN"), ElementsAre("unmapped key ext=0 count=1"));
}

TEST_F(InputInjectorTest, FlagsComeFromTheKeysTheInjectorHolds) {
    press(0x1D, 0xA2);        // left Control
    press(0x5B, 0x5B, true);  // left Windows: Command
    press(0x1E, 0x41);        // A
    release(0x1D, 0xA2);
    press(0x36, 0xA1);  // right Shift
    press(0x1E, 0x41);  // a repeat
    EXPECT_THAT(poster->take(), ElementsAre(key(59, true, control), key(55, true, control | command),
                                            key(0, true, control | command), key(59, false, command),
                                            key(60, true, command | shift), key(0, true, command | shift)));
    EXPECT_THAT(injector->pressedKeys(), ElementsAre(0, 55, 60));
}

TEST_F(InputInjectorTest, ControlCAndControlVStayAndTheirHooksRun) {
    int pastes = 0;
    int acknowledgements = 0;
    injector->setPasteHotkeyHandler([&] { ++pastes; });
    injector->setRemoteDragAcknowledgementHandler([&] { ++acknowledgements; });
    LogCapture log(true);
    // Lines that are rate-limited follow the virtual clock too.
    logging::setClock(&queue->manualClock());
    struct Case {
        const char* name;
        std::vector<std::pair<int32_t, int32_t>> modifiers;  // (scan code, virtual key | 0x100 for extended)
        int32_t scanCode, virtualKey;
        int pastes;
    };
    const std::vector<Case> cases = {
        {"Control+V", {{0x1D, 0xA2}}, 0x2F, 0x56, 1},
        {"right Control+Shift+V", {{0x1D, 0x1A3}, {0x2A, 0xA0}}, 0x2F, 0x56, 1},
        {"Control+C", {{0x1D, 0xA2}}, 0x2E, 0x43, 0},
        {"Control+Option+V", {{0x1D, 0xA2}, {0x38, 0xA4}}, 0x2F, 0x56, 0},
        {"Command+Control+V", {{0x1D, 0xA2}, {0x5B, 0x15B}}, 0x2F, 0x56, 0},
        {"V alone", {}, 0x2F, 0x56, 0},
    };
    for (const auto& c : cases) {
        pastes = 0;
        advance(InputInjector::keyLogIntervalSeconds);
        for (auto [scan, vk] : c.modifiers) press(scan, vk & 0xFF, vk & 0x100);
        poster->take();
        press(c.scanCode, c.virtualKey);
        const auto down = poster->take();
        release(c.scanCode, c.virtualKey);
        const auto up = poster->take();
        // The key is posted as it is, with Control still set: this desktop pastes with Control+V.
        ASSERT_EQ(down.size(), 1u) << c.name;
        EXPECT_EQ(down[0].type, InputEventType::keyDown);
        EXPECT_EQ(down[0].keyCode, c.virtualKey == 0x56 ? 9 : 8) << c.name;
        EXPECT_EQ((down[0].flags & control) != 0, !c.modifiers.empty()) << c.name;
        EXPECT_EQ(down[0].flags & command, c.name == std::string("Command+Control+V") ? command : 0)
            << c.name;
        ASSERT_EQ(up.size(), 1u);
        EXPECT_EQ(pastes, c.pastes) << c.name;
        for (auto [scan, vk] : c.modifiers) release(scan, vk & 0xFF, vk & 0x100);
    }
    // What was typed never reaches the log: counts and the kind of event only.
    for (const auto& line : log.messages("INPUT][INJECT")) {
        EXPECT_EQ(line.find("vk="), std::string::npos) << line;
        EXPECT_EQ(line.find("scan="), std::string::npos) << line;
        EXPECT_EQ(line.find("mac="), std::string::npos) << line;
        if (line.rfind("packet received", 0) == 0 && line.find("type=key") != std::string::npos) {
            EXPECT_EQ(line.find(" x="), std::string::npos) << line;
            EXPECT_EQ(line.find("data1="), std::string::npos) << line;
        }
    }
    EXPECT_TRUE(log.contains("peer Ctrl+V passed on and triggered remote file paste count=2"));
    EXPECT_TRUE(log.contains("peer Ctrl+C passed on count=1"));

    // Every press of Control+V pulls, auto-repeats included. Within a second only the first line
    // of a kind is written; the next one counts those left out.
    pastes = 0;
    advance(InputInjector::keyLogIntervalSeconds);
    log.clear();
    press(0x1D, 0xA2);
    for (int i = 0; i < 3; ++i) press(0x2F, 0x56);
    release(0x2F, 0x56);
    EXPECT_EQ(pastes, 3);
    EXPECT_EQ(log.count("triggered remote file paste"), 1u);
    EXPECT_EQ(log.count("key down="), 1u);
    advance(InputInjector::keyLogIntervalSeconds);
    press(0x2F, 0x56);
    EXPECT_TRUE(log.contains("peer Ctrl+V passed on and triggered remote file paste count=6 suppressed=2"));
    EXPECT_EQ(log.count("suppressed=2"), 2u) << "the key line and the paste line";
    release(0x2F, 0x56);
    release(0x1D, 0xA2);

    // Escape is posted first, then acknowledged, on the press only.
    poster->take();
    press(0x01, 0x1B);
    release(0x01, 0x1B);
    EXPECT_THAT(poster->take(), ElementsAre(key(53, true), key(53, false)));
    EXPECT_EQ(acknowledgements, 1);
    // An Escape that cannot be made acknowledges nothing.
    poster->unmadeKeys = {53};
    press(0x01, 0x1B);
    EXPECT_EQ(acknowledgements, 1);
}

TEST_F(InputInjectorTest, LockKeysAndKeyboardStateWords) {
    // Caps Lock starts as this desktop's own, then follows the peer's presses (releases ignored).
    poster->capsLockOn = true;
    restart(SessionGeneration(8));
    EXPECT_TRUE(injector->remoteCapsLockOn());
    poster->capsLockOn = false;
    restart(SessionGeneration(9));
    EXPECT_FALSE(injector->remoteCapsLockOn());
    send({4, 0x3A, 0, 0x14, 1});
    send({4, 0x3A, 0, 0x14, 0});
    EXPECT_THAT(poster->take(), ElementsAre(flagsChanged(capsLock)));
    EXPECT_THAT(injector->pressedKeys(), IsEmpty());

    // Num Lock: the advertised state when it differs, else a toggle; posted as keypad Clear.
    struct NumLockCase {
        int32_t flags;
        bool expected;
    };
    const std::vector<NumLockCase> numLock = {
        {1, false},          // toggle from the initial on
        {1 | 4 | 8, true},   // advertised on, differs
        {1 | 4 | 8, false},  // advertised on, already on: toggle
        {1 | 4, true},       // advertised off, already off: toggle
        {0, true},           // a release changes nothing
    };
    for (const auto& c : numLock) {
        send({4, 0x45, 0, 0x90, c.flags | 2});
        EXPECT_EQ(injector->remoteNumLockOn(), c.expected) << c.flags;
        const auto events = poster->take();
        if (c.flags & 1) {
            EXPECT_THAT(events, ElementsAre(key(71, true, capsLock), key(71, false, capsLock)));
        } else {
            EXPECT_THAT(events, IsEmpty());
        }
    }

    // A state word brings left Control, Option, Shift and Command in line, then the locks.
    press(0x36, 0xA1);  // right Shift: never touched by a sync
    poster->take();
    send({5, 0, 0, 3, 0b000101});  // Control and Shift; Num Lock and Caps Lock off
    // The modifiers go first, still with the old Caps Lock.
    EXPECT_THAT(poster->take(),
                ElementsAre(key(59, true, control | shift | capsLock),
                            key(56, true, control | shift | capsLock), flagsChanged(control | shift)));
    EXPECT_FALSE(injector->remoteNumLockOn());
    EXPECT_FALSE(injector->remoteCapsLockOn());
    send({5, 0, 0, 3, 0b111010});  // Alt, Num Lock, Caps Lock, Windows
    EXPECT_THAT(poster->take(),
                ElementsAre(key(59, false, shift), key(58, true, shift | modifierFlags::option),
                            key(56, false, shift | modifierFlags::option),
                            key(55, true, shift | modifierFlags::option | command),
                            flagsChanged(shift | modifierFlags::option | command | capsLock)));
    EXPECT_TRUE(injector->remoteNumLockOn());
    EXPECT_THAT(injector->pressedKeys(), ElementsAre(55, 58, 60));
    // The same word again posts nothing; after a new start it is applied again.
    send({5, 0, 0, 3, 0b111010});
    EXPECT_THAT(poster->take(), IsEmpty());
    restart(SessionGeneration(10));
    send({5, 0, 0, 3, 0b111010});
    EXPECT_EQ(poster->take().size(), 3u);  // Option, Command, Caps Lock
}

TEST_F(InputInjectorTest, ReleaseAllInItsOrder) {
    move(5, 6);
    button(0, true);
    button(1, true);
    press(0x1E, 0x41);        // A
    press(0x2A, 0xA0);        // Shift
    press(0x5B, 0x5B, true);  // Command
    poster->take();
    std::vector<InjectedDragGestureEvent> gestures;
    injector->setRemoteDragGestureHandler(
        [&](const InjectedDragGestureEvent& event) { gestures.push_back(event); });
    LogCapture log(true);
    injector->stop("session disconnect");
    queue->runPending();
    EXPECT_THAT(poster->take(),
                ElementsAre(mouse(InputEventType::leftMouseUp, {5, 6}, 0),
                            mouse(InputEventType::rightMouseUp, {5, 6}, 1), key(0, false, shift | command),
                            key(55, false, shift), key(56, false, 0)));
    EXPECT_THAT(gestures, ElementsAre(InjectedDragGestureEvent{
                              InjectedDragGestureEvent::Kind::cancelled, {5, 6}, "session disconnect"}));
    EXPECT_THAT(log.messages("INPUT][INJECT"), ElementsAre("release all reason=session disconnect keys=3",
                                                           "injector stop reason=session disconnect"));
    // Stopped: records and releases are dropped.
    press(0x1E, 0x41);
    injector->releaseAll("late", generation);
    queue->runPending();
    EXPECT_THAT(poster->take(), IsEmpty());

    // Let go right after a stop, before its queue got to it: the peer's key is released all the same.
    restart(generation);
    press(0x1E, 0x41);
    poster->take();
    injector->stop("quit");
    injector.reset();
    EXPECT_THAT(poster->take(), ElementsAre(key(0, false)));
}

TEST_F(InputInjectorTest, WaitingRecordsAreBoundedMovesFoldAndGoFirstKeysKeepTheirOrder) {
    const InputPacket keyDownA{4, 0x1E, 0, 0x41, 1};
    const InputPacket keyUpA{4, 0x1E, 0, 0x41, 0};
    // A run of moves waits as its newest.
    for (int i = 0; i < 10000; ++i) injector->enqueue({1, i, i, 0, 0}, generation);
    EXPECT_EQ(injector->pendingCount(), 1u);

    queue->runPending();
    poster->take();

    // Moves between keys fill the bound; beyond it the oldest moves make room.
    constexpr size_t bound = InputInjector::maximumPendingRecords;
    for (size_t i = 0; i < bound / 2 - 1; ++i) {
        injector->enqueue(i % 2 == 0 ? keyDownA : keyUpA, generation);
        injector->enqueue({1, static_cast<int32_t>(i), 0, 0, 0}, generation);
    }
    EXPECT_TRUE(injector->hasRoomFor(2));
    EXPECT_FALSE(injector->hasRoomFor(3));
    for (int i = 0; i < 100; ++i) injector->enqueue(i % 2 == 0 ? keyUpA : keyDownA, generation);
    EXPECT_EQ(injector->pendingCount(), bound);
    EXPECT_FALSE(injector->hasRoomFor(1));

    queue->runPending();
    EXPECT_EQ(injector->pendingCount(), 0u);
    std::vector<bool> keys;
    size_t moves = 0;
    for (const auto& event : poster->take()) {
        if (event.type == InputEventType::mouseMoved) ++moves;
        if (event.type == InputEventType::keyDown || event.type == InputEventType::keyUp) {
            keys.push_back(event.type == InputEventType::keyDown);
        }
    }
    ASSERT_EQ(keys.size(), bound / 2 - 1 + 100);
    for (size_t i = 0; i < keys.size(); ++i) ASSERT_EQ(keys[i], i % 2 == 0) << i;
    EXPECT_EQ(moves, bound - keys.size());
}

// The injector's own queue, held up by a post that does not return: neither start nor stop
// waits for it, and after the stop nothing more of what waited is posted, only the release.
TEST(InputInjectorQueueTest, StopAndStartNeverWaitForAPostAndTheStopEndsTheWork) {
    auto poster = std::make_shared<FakeInputEventPoster>();
    std::mutex mutex;
    std::condition_variable changed;
    bool holding = false;
    bool held = false;
    poster->onPost = [&](const InputEvent& event) {
        if (event.type != InputEventType::keyDown) return;
        std::unique_lock lock(mutex);
        if (holding) return;
        holding = held = true;
        changed.notify_all();
        changed.wait(lock, [&] { return !held; });
    };
    auto injector = InputInjector::create(InputInjectionMode::normal, poster);
    const SessionGeneration first(1);
    injector->start(first);
    for (int i = 0; i < 1000; ++i) injector->enqueue({4, 0x1E, 0, 0x41, i % 2 == 0 ? 1 : 0}, first);
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return held; }));
    }
    auto controls = std::async(std::launch::async, [&] {
        injector->stop("session stop");
        injector->start(SessionGeneration(2));
    });
    EXPECT_EQ(controls.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    {
        std::lock_guard lock(mutex);
        held = false;
    }
    changed.notify_all();
    // Behind the stop and the start on the queue.
    ASSERT_TRUE(std::static_pointer_cast<SerialQueue>(injector->queue())->sync([] {}));
    ASSERT_EQ(injector->activeGeneration(), SessionGeneration(2));
    // The press being posted, then its release: the 999 records behind it were dropped.
    EXPECT_THAT(poster->take(), ElementsAre(key(0, true), key(0, false)));
}

TEST_F(InputInjectorTest, GenerationsAndTrust) {
    // Another generation's records and releases are dropped without a line.
    press(0x1E, 0x41);
    poster->take();
    LogCapture log(true);
    send({4, 0x30, 0, 0x42, 1}, SessionGeneration(6));
    injector->releaseAll("old", SessionGeneration(6));
    queue->runPending();
    EXPECT_THAT(poster->take(), IsEmpty());
    // A new generation releases what the old one holds first.
    injector->start(SessionGeneration(8));
    queue->runPending();
    active = SessionGeneration(8);
    EXPECT_THAT(poster->take(), ElementsAre(key(0, false)));
    EXPECT_TRUE(log.contains("release all reason=replace controlled input generation keys=1"));
    EXPECT_TRUE(log.contains("injector start generation=8 mode=normal tap=hid auth=accessibility-tcc euid="));

    // Without trust records are dropped with a warning at most every 2 s, and a release posts nothing.
    send({4, 0x1E, 0, 0x41, 1});
    poster->trusted = false;
    log.clear();
    send({1, 1, 1, 0, 0});
    advance(1.0);
    send({1, 2, 2, 0, 0});
    advance(1.0);
    send({1, 3, 3, 0, 0});
    injector->releaseAll("untrusted", active);
    queue->runPending();
    poster->take();
    EXPECT_THAT(log.messages("INPUT][INJECT", "WARN"),
                ElementsAre("packet ignored: Accessibility permission is not granted",
                            "packet ignored: Accessibility permission is not granted"));
    EXPECT_THAT(injector->pressedKeys(), IsEmpty());
    poster->trusted = true;
    send({1, 4, 4, 0, 0});
    EXPECT_THAT(types(), ElementsAre(InputEventType::mouseMoved));

    // Unknown record types and system keys warn and post nothing; hello is silent.
    log.clear();
    send({9, 0, 0, 0, 0});
    send({100, 0, 0, 0, 0});
    send({5, 0, 0, 7, 0});
    EXPECT_THAT(poster->take(), IsEmpty());
    EXPECT_THAT(log.messages("INPUT][INJECT", "WARN"),
                ElementsAre("unknown packet type=9", "unknown system key=7"));
}

TEST_F(InputInjectorTest, LoginWindowModeWithoutAGreeterPoster) {
    LogCapture log(true);
    create(InputInjectionMode::loginWindow, false);
    EXPECT_FALSE(injector->remoteCapsLockOn());
    move(10, 10);
    press(0x1E, 0x41);
    EXPECT_THAT(log.messages("INPUT][INJECT", "ERROR"),
                ElementsAre("LoginWindow event dropped reason=target-process-not-found type=5",
                            "LoginWindow event dropped reason=target-process-not-found type=10"));
    // The stop does not wait for the queue there.
    injector->stop("login done");
    EXPECT_FALSE(log.contains("injector stop reason=login done"));
    queue->runPending();
    EXPECT_TRUE(log.contains("injector stop reason=login done mode=loginwindow async=1"));
    EXPECT_TRUE(log.contains(
        "injector start generation=7 mode=loginwindow tap=pid auth=loginwindow-root-pid-direct"));
}

// The login-window helper's injector: keys through the key bridge, the rest through the greeter's
// poster on a post queue of its own; all three queues on one virtual clock.
class LoginWindowInjectorTest : public testing::Test {
  protected:
    static inline const SessionGeneration generation{7};

    void SetUp() override {
        processes->add({platform::ProcessInfo{4321}});  // the greeter
        create();
    }
    void create() {
        greeter = std::make_shared<LoginWindowEventPoster>(pointer, desktop, processes);
        injector = InputInjector::create(
            InputInjectionMode::loginWindow, nullptr, queue,
            {std::make_shared<LoginWindowInputBridge>(keys), greeter, postQueue, stallQueue});
        injector->start(generation);
        queue->runPending();
    }
    void send(InputPacket packet) {
        injector->enqueue(packet, generation);
        queue->runPending();
    }
    void move(int32_t x, int32_t y) { send({1, x, y, 0, 0}); }
    // Runs what the post queue holds and returns what reached the greeter.
    std::vector<platform::LoginWindowEvent> delivered() {
        postQueue->runPending();
        return pointer->takePosted();
    }
    std::vector<std::string> timeouts() {
        std::vector<std::string> lines;
        for (const auto& line : log.messages("INPUT][INJECT", "ERROR")) {
            if (line.starts_with("LoginWindow PID post timeout")) lines.push_back(line);
        }
        return lines;
    }

    LogCapture log{true};
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<ManualExecutor> queue = std::make_shared<ManualExecutor>(clock);
    std::shared_ptr<ManualExecutor> postQueue = std::make_shared<ManualExecutor>(clock);
    std::shared_ptr<ManualExecutor> stallQueue = std::make_shared<ManualExecutor>(clock);
    std::shared_ptr<FakeLoginWindowEventSystem> keys = std::make_shared<FakeLoginWindowEventSystem>();
    std::shared_ptr<FakeLoginWindowEventSystem> pointer = std::make_shared<FakeLoginWindowEventSystem>();
    std::shared_ptr<FakeInputEventPoster> desktop = std::make_shared<FakeInputEventPoster>();
    std::shared_ptr<FakeProcessTable> processes = std::make_shared<FakeProcessTable>();
    std::shared_ptr<LoginWindowEventPoster> greeter;
    std::shared_ptr<InputInjector> injector;
};

platform::LoginWindowEvent greeterWheel(int32_t lines) {
    platform::LoginWindowEvent event;
    event.type = InputEventType::scrollWheel;
    event.scrollLines = lines;
    return event;
}

TEST_F(LoginWindowInjectorTest, PointerButtonsAndWheelReachTheGreeterInOrder) {
    EXPECT_EQ(pointer->opens, 1);
    EXPECT_TRUE(
        log.contains("LoginWindow target resolved pid=4321 display=:0 executable=/usr/lib/xorg/Xorg"));
    // The greeter's screen is the desktop's main display as this process sees it: 1280x720 here.
    move(100, 50);
    send({2, 0, 0, 0, 1});  // left down
    move(120, 50);          // dragged
    send({2, 0, 0, 0, 0});
    send({2, 0, 0, 1, 1});  // right click
    send({2, 0, 0, 1, 0});
    send({3, 0, 0, 240, 0});
    send({3, 300, 400, -120, 0});             // the wheel moves the last point, not the pointer
    send({3, 0, 0, 120 * 1'000'000, 0});      // a peer's huge wheel record is clamped
    EXPECT_THAT(pointer->posted, IsEmpty());  // nothing before the post queue runs
    EXPECT_THAT(
        delivered(),
        ElementsAre(loginWindowPointerEvent(InputEventType::mouseMoved, 100, 50),
                    loginWindowPointerEvent(InputEventType::leftMouseDown, 100, 50, 0, 255, true),
                    loginWindowPointerEvent(InputEventType::leftMouseDragged, 120, 50, 0, 255),
                    loginWindowPointerEvent(InputEventType::leftMouseUp, 120, 50, 0, 0, false),
                    loginWindowPointerEvent(InputEventType::rightMouseDown, 120, 50, 1, 255, true),
                    loginWindowPointerEvent(InputEventType::rightMouseUp, 120, 50, 1, 0, false),
                    greeterWheel(2), greeterWheel(-1), greeterWheel(InputInjector::maximumWheelLines)));
    EXPECT_EQ(injector->lastPoint(), (Point{300, 400}));
    EXPECT_THAT(
        log.messages("INPUT][INJECT"),
        testing::Contains("LoginWindow PID post begin seq=2 target_pid=4321 type=1 cursor=100,50 flags=0x0"));
    EXPECT_THAT(log.messages("INPUT][INJECT"),
                testing::Contains("LoginWindow PID post complete seq=9 target_pid=4321 type=22"));
    EXPECT_THAT(keys->posted, IsEmpty());
}

TEST_F(LoginWindowInjectorTest, KeysGoThroughTheBridgeAndARefusedOneToTheGreeter) {
    EXPECT_THAT(log.messages("INPUT][INJECT][LOGINWINDOW_HID"),
                ElementsAre("open=1 status=0x0 detail=open success status=0x00000000 display=:0 "
                            "authority=/run/greeter/auth euid=0 egid=0"));
    send({4, 0x2A, 0, 0xA0, 1});  // left Shift
    send({4, 0x1E, 0, 0x41, 1});  // A
    send({4, 0x1E, 0, 0x41, 0});
    send({4, 0x2A, 0, 0xA0, 0});
    send({4, 0x3A, 0, 0x14, 1});  // Caps Lock
    move(100, 50);
    const auto event = [](InputEventType type, uint16_t code, bool down, uint32_t flags) {
        return loginWindowKeyEvent(
            type, code, down, flags,
            type == InputEventType::flagsChanged ? platform::loginWindowSetGlobalEventFlags : 0);
    };
    const auto shiftFlag = static_cast<uint32_t>(shift);
    const auto capsFlag = static_cast<uint32_t>(capsLock);
    EXPECT_THAT(keys->posted, ElementsAre(event(InputEventType::flagsChanged, 56, true, shiftFlag),
                                          event(InputEventType::keyDown, 0, true, shiftFlag),
                                          event(InputEventType::keyUp, 0, false, shiftFlag),
                                          event(InputEventType::flagsChanged, 56, false, 0),
                                          event(InputEventType::flagsChanged, 57, true, capsFlag)));
    EXPECT_THAT(delivered(), ElementsAre(loginWindowPointerEvent(InputEventType::mouseMoved, 100, 50)));
    const auto posts = log.messages("INPUT][INJECT][LOGINWINDOW_HID");
    ASSERT_EQ(posts.size(), 6u);
    EXPECT_EQ(posts[2], "post ok=1 seq=2 down=1 type=10 status=0x0");
    EXPECT_EQ(posts[5], "post ok=1 seq=5 down=1 type=12 status=0x0");

    // Refused by the key bridge: the greeter's poster takes the key, and a warning says why.
    keys->postResult = {platform::loginWindowStatusBadArgument, "", "display=:0 key has no X key"};
    send({4, 0x1E, 0, 0x41, 1});
    EXPECT_THAT(delivered(), ElementsAre(event(InputEventType::keyDown, 0, true, capsFlag)));
    EXPECT_THAT(log.messages("INPUT][INJECT][LOGINWINDOW_HID", "WARN"),
                ElementsAre("post ok=0 type=10 status=0xe00002c2 detail=keyboard-key kIOReturnBadArgument "
                            "status=0xe00002c2 display=:0 key has no X key action=fallback-postToPid"));
}

TEST_F(LoginWindowInjectorTest, WithoutALoginWindowEventsAreDroppedAndTheSearchIsPaced) {
    // The greeter's server ends: its events are dropped, and the search runs at most once a second.
    processes->setAlive(4321, false);
    pointer->openResult = {platform::loginWindowStatusNotFound, "locate-greeter-display",
                           "no active session on seat0"};
    const int opensBefore = pointer->opens;
    move(10, 10);
    move(20, 20);
    send({3, 0, 0, 120, 0});
    EXPECT_EQ(pointer->opens, opensBefore + 1);
    EXPECT_THAT(delivered(), IsEmpty());
    EXPECT_THAT(log.messages("INPUT][INJECT", "ERROR"),
                ElementsAre("LoginWindow target resolution failed detail=locate-greeter-display IOReturn "
                            "status=0xe00002f0 no active session on seat0",
                            "LoginWindow event dropped reason=target-process-not-found type=5",
                            "LoginWindow event dropped reason=target-process-not-found type=5",
                            "LoginWindow event dropped reason=target-process-not-found type=22"));

    // A new greeter shows: found by the first event after the pause.
    clock->advance(InputInjector::loginWindowSearchIntervalSeconds);
    pointer->openResult = {};
    pointer->openTarget.pid = 5555;
    processes->add({platform::ProcessInfo{5555}});
    move(30, 30);
    EXPECT_EQ(pointer->opens, opensBefore + 2);
    EXPECT_TRUE(log.contains("LoginWindow target resolved pid=5555"));
    EXPECT_THAT(delivered(), ElementsAre(loginWindowPointerEvent(InputEventType::mouseMoved, 30, 30)));
}

// The post queue and its stall rule: posts wait for the login window one at a time, a post not
// returned after 0.75 s is reported once until some post returns, and records keep being handled.
TEST_F(LoginWindowInjectorTest, StalledPostsAreReportedOnceAndLaterOnesQueueBehind) {
    struct Step {
        char kind;  // 'p' posts n pointer moves, 'c' lets n posts return, 'a' advances the clock
        double amount;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::vector<uint64_t> reported;  // sequence numbers of the timeout lines
    };
    const std::vector<Case> cases = {
        {"returned in time", {{'p', 1}, {'a', 0.5}, {'c', 1}, {'a', 2}}, {}},
        {"not yet 0.75 s", {{'p', 1}, {'a', 0.74}}, {}},
        {"stalled for 0.75 s", {{'p', 1}, {'a', 0.75}}, {1}},
        {"later posts wait without another line", {{'p', 1}, {'a', 0.2}, {'p', 2}, {'a', 3}}, {1}},
        {"a returned post allows the next line", {{'p', 1}, {'a', 1}, {'c', 1}, {'p', 1}, {'a', 1}}, {1, 2}},
        {"those checked while reported stay silent",
         {{'p', 3}, {'a', 1}, {'c', 1}, {'a', 1}, {'p', 1}, {'a', 1}},
         {1, 4}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        injector.reset();
        postQueue = std::make_shared<ManualExecutor>(clock);
        stallQueue = std::make_shared<ManualExecutor>(clock);
        create();
        pointer->takePosted();
        log.clear();
        int32_t x = 0;
        for (const auto& step : c.steps) {
            for (int i = 0; step.kind != 'a' && i < static_cast<int>(step.amount); ++i) {
                if (step.kind == 'p') move(x += 10, 5);
                if (step.kind == 'c') postQueue->runOne();
            }
            if (step.kind == 'a') stallQueue->advance(step.amount);
        }
        std::vector<std::string> expected;
        for (const uint64_t sequence : c.reported) {
            expected.push_back("LoginWindow PID post timeout seq=" + std::to_string(sequence) +
                               " target_pid=4321 action=input-receive-continues");
        }
        EXPECT_EQ(timeouts(), expected);
        // Every record was handled whatever the login window did, and the posts arrive in order.
        EXPECT_EQ(injector->pendingCount(), 0u);
        EXPECT_EQ(injector->lastPoint(), (Point{static_cast<double>(x), 5}));
        postQueue->runPending();
        std::vector<int16_t> xs;
        for (const auto& event : pointer->takePosted()) xs.push_back(event.x);
        std::vector<int16_t> sent;
        for (int16_t at = 10; at <= x; at += 10) sent.push_back(at);
        EXPECT_EQ(xs, sent);
    }
}

// A start while a post still waits keeps the target its connection holds rather than closing it.
TEST_F(LoginWindowInjectorTest, AStartDuringAStalledPostKeepsTheTarget) {
    move(10, 10);
    const int closesBefore = pointer->closes;
    injector->start(SessionGeneration{8});
    queue->runPending();
    EXPECT_EQ(pointer->closes, closesBefore);
    postQueue->runPending();
    injector->start(SessionGeneration{9});
    queue->runPending();
    EXPECT_EQ(pointer->closes, closesBefore + 1);
}

}  // namespace
}  // namespace kavro::test
