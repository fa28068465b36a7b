#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "input/InputFakes.h"
#include "input/InputHotPathSink.h"
#include "support/LogCapture.h"

namespace kavro::test {
namespace {

using testing::ElementsAre;

InputPacket P(uint32_t type, int32_t x, int32_t y, int32_t data1, int32_t data2) {
    return {type, x, y, data1, data2};
}
const InputPacket escapeDown = P(4, 1, 0, 27, 1);
const InputPacket escapeUp = P(4, 1, 0, 27, 0);
const InputPacket leftUp = P(2, 0, 0, 0, 0);

WindowsKeyDescriptor key(uint16_t keyCode) {
    return *windowsKeyDescriptor(keyCode);
}

const RemoteModifierState noModifiers{false, false, false, false, false, true};

class InputHotPathSinkTest : public testing::Test {
  protected:
    // A session with a connected client, inside the remote content, nothing queued.
    void startInside() {
        client->start({"10.77.0.1", "10.77.0.2", 5000, SessionGeneration(1)}, nullptr);
        client->connected = true;
        hid->start(hidEmulatorIdentity, SessionGeneration(1), nullptr);
        sink.lock().state().sessionActive = true;
        ASSERT_TRUE(sink.enterRemoteBoundary(noModifiers));
        client->take();
    }

    std::shared_ptr<FakeInputClient> client = std::make_shared<FakeInputClient>();
    std::shared_ptr<FakeHIDAsyncWorker> hid = std::make_shared<FakeHIDAsyncWorker>();
    InputHotPathSink sink{client, hid};
};

TEST_F(InputHotPathSinkTest, RecordsOfEachEventOverTCP) {
    startInside();
    EXPECT_TRUE(sink.lock().sendMouseMove(100, 200, false));
    EXPECT_TRUE(sink.lock().sendMouseMove(101, 201, false));
    // A button press moves to its own position first, in the same batch.
    EXPECT_TRUE(sink.lock().sendMouseButton(102, 202, RemoteMouseButton::right, true));
    EXPECT_TRUE(sink.lock().sendWheel(-240, 102, 202));
    EXPECT_FALSE(sink.lock().sendWheel(0, 102, 202));
    EXPECT_TRUE(sink.lock().sendKey(key(55), true));  // Command: the peer's Windows key
    EXPECT_TRUE(sink.lock().sendKey(key(8), true));   // C
    EXPECT_TRUE(sink.lock().sendKey(key(8), false));
    EXPECT_TRUE(sink.lock().sendKey(key(55), false));
    EXPECT_THAT(client->take(), ElementsAre(P(1, 102, 202, 0, 0), P(2, 0, 0, 1, 1), P(3, 102, 202, -240, 0),
                                            P(4, 0x5B, 0, 0x5B, 3), P(4, 0x2E, 0, 0x43, 1),
                                            P(4, 0x2E, 0, 0x43, 0), P(4, 0x5B, 0, 0x5B, 2)));
    EXPECT_EQ(sink.snapshot().lastRemotePoint, (RemotePoint{102, 202}));
}

TEST_F(InputHotPathSinkTest, EnteringSendsTheModifierStateOnceAndLeavingReleasesInOrder) {
    LogCapture log(true);
    client->start({"10.77.0.1", "10.77.0.2", 5000, SessionGeneration(1)}, nullptr);
    client->connected = true;
    sink.lock().state().sessionActive = true;
    client->enqueue({P(1, 5, 5, 0, 0)}, false);
    // Control and Command held, Caps Lock on: flags 1 + 32 + 16 + NumLock 8; queued moves are purged.
    const RemoteModifierState held{true, false, false, true, true, true};
    EXPECT_TRUE(sink.enterRemoteBoundary(held));
    EXPECT_THAT(client->take(), ElementsAre(P(5, 0, 0, 3, 57)));
    EXPECT_TRUE(sink.enterRemoteBoundary(held));
    EXPECT_TRUE(client->take().empty());

    sink.lock().sendKey(key(0), true);
    sink.lock().sendKey(key(54), true);
    sink.lock().sendMouseButton(7, 8, RemoteMouseButton::middle, true);
    sink.lock().sendMouseButton(7, 8, RemoteMouseButton::left, true);
    sink.lock().leaveRemoteBoundary("mouse left video surface");
    // Buttons in raw order, keys by key code, then only the lock states (Caps 16 + NumLock 8).
    EXPECT_THAT(client->take(), ElementsAre(P(2, 0, 0, 0, 0), P(2, 0, 0, 2, 0), P(4, 0x1E, 0, 0x41, 0),
                                            P(4, 0x5C, 0, 0x5C, 2), P(5, 0, 0, 3, 24)));
    const auto state = sink.snapshot();
    EXPECT_FALSE(state.captureInsideRemoteContent);
    EXPECT_TRUE(state.pressedKeys.empty());
    EXPECT_TRUE(state.pressedButtons.empty());
    EXPECT_EQ(state.modifierState, (RemoteModifierState{false, false, false, false, true, true}));

    // Outside with nothing pressed: nothing at all.
    sink.lock().leaveRemoteBoundary("again");
    EXPECT_TRUE(client->take().empty());
    EXPECT_EQ(
        log.messages("INPUT][HOOK"),
        (std::vector<std::string>{
            "remote boundary enter flags=0x39", "build release-all reason=mouse left video surface packets=5",
            "remote boundary leave reason=mouse left video surface release_packets=5"}));
}

TEST_F(InputHotPathSinkTest, ReleaseAllWithNothingPressedIsTheLockStateAlone) {
    struct Case {
        bool capsLockOn;
        bool numLockOn;
        int32_t flags;
    };
    for (const auto& c :
         std::vector<Case>{{false, false, 0}, {true, true, 24}, {false, true, 8}, {true, false, 16}}) {
        auto locked = sink.lock();
        locked.modifierState() = {true, true, true, true, c.capsLockOn, c.numLockOn};
        EXPECT_THAT(locked.releaseAllPackets("test"), ElementsAre(P(5, 0, 0, 3, c.flags)));
    }
}

TEST_F(InputHotPathSinkTest, LockKeysToggleOnPressOnly) {
    startInside();
    struct Step {
        uint16_t keyCode;
        bool down;
        InputPacket record;
        bool capsLockOn;
        bool numLockOn;
    };
    const std::vector<Step> steps = {
        {71, true, P(4, 0x45, 0, 0x90, 1 + 2 + 4 + 16), false, false},  // Num Lock off
        {71, false, P(4, 0x45, 0, 0x90, 2 + 4 + 16), false, false},
        {71, true, P(4, 0x45, 0, 0x90, 1 + 2 + 4 + 16 + 8), false, true},  // and on again
        {57, true, P(4, 0x3A, 0, 0x14, 1), true, true},                    // Caps Lock on
        {57, false, P(4, 0x3A, 0, 0x14, 0), true, true},                   // its release keeps it on
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(std::to_string(s.keyCode) + (s.down ? " down" : " up"));
        EXPECT_TRUE(sink.lock().sendKey(key(s.keyCode), s.down));
        EXPECT_THAT(client->take(), ElementsAre(s.record));
        const auto state = sink.snapshot();
        EXPECT_EQ(state.modifierState.capsLockOn, s.capsLockOn);
        EXPECT_EQ(state.modifierState.numLockOn, s.numLockOn);
    }
    // Left and right modifiers keep their own codes and release separately.
    sink.lock().sendKey(key(58), true);
    sink.lock().sendKey(key(61), true);
    sink.lock().sendKey(key(58), false);
    EXPECT_THAT(client->take(),
                ElementsAre(P(4, 0x38, 0, 0xA4, 1), P(4, 0x38, 0, 0xA5, 3), P(4, 0x38, 0, 0xA4, 0)));
    EXPECT_EQ(sink.snapshot().pressedKeys.count(61), 1u);
}

TEST_F(InputHotPathSinkTest, NothingIsSentOutsideTheRemoteContentOrWithoutARoute) {
    // No session at all.
    EXPECT_FALSE(sink.enterRemoteBoundary(noModifiers));
    EXPECT_FALSE(sink.lock().sendMouseMove(1, 1, false));
    // A session whose client is down and whose emulator is not ready: entering fails.
    client->start({"10.77.0.1", "10.77.0.2", 5000, SessionGeneration(1)}, nullptr);
    sink.lock().state().sessionActive = true;
    EXPECT_FALSE(sink.enterRemoteBoundary(noModifiers));
    EXPECT_FALSE(sink.snapshot().captureInsideRemoteContent);
    // Connected but not inside: keys are refused and not tracked.
    client->connected = true;
    EXPECT_FALSE(sink.lock().sendKey(key(0), true));
    EXPECT_FALSE(sink.lock().sendMouseButton(1, 1, RemoteMouseButton::left, true));
    EXPECT_TRUE(sink.snapshot().pressedKeys.empty());
    EXPECT_TRUE(sink.snapshot().pressedButtons.empty());
    EXPECT_FALSE(sink.setRemoteDragVisual(true));
    EXPECT_TRUE(client->take().empty());
}

TEST_F(InputHotPathSinkTest, TheLeftDragKeepsWhereItBegan) {
    startInside();
    auto locked = sink.lock();
    locked.sendMouseButton(10, 20, RemoteMouseButton::left, true);
    locked.sendMouseMove(30, 40, false);
    locked.sendMouseButton(30, 40, RemoteMouseButton::left, true);
    EXPECT_EQ(locked.state().remoteLeftDragStartPoint, (RemotePoint{10, 20}));
    locked.sendMouseButton(30, 40, RemoteMouseButton::left, false);
    EXPECT_EQ(locked.state().remoteLeftDragStartPoint, std::nullopt);
    EXPECT_EQ(locked.state().lastRemotePoint, (RemotePoint{30, 40}));
}

TEST_F(InputHotPathSinkTest, TerminalLeftReleaseAndItsRepairAtTheNextEntry) {
    LogCapture log(true);
    startInside();
    sink.lock().sendMouseButton(10, 20, RemoteMouseButton::left, true);
    sink.lock().sendMouseMove(500, 600, false);
    sink.lock().sendKey(key(0), true);
    EXPECT_TRUE(sink.queueTerminalLeftRelease());
    // The whole queue is replaced: the peer's drag ends at the point where it began.
    EXPECT_THAT(client->take(), ElementsAre(escapeDown, escapeUp, P(1, 10, 20, 0, 0), leftUp));
    auto state = sink.snapshot();
    EXPECT_FALSE(state.captureInsideRemoteContent);
    EXPECT_TRUE(state.remoteDragReleaseRepairPending);
    EXPECT_TRUE(state.pressedKeys.empty());

    // Back on the picture: the same release again, then the modifier state.
    EXPECT_TRUE(sink.enterRemoteBoundary(noModifiers));
    EXPECT_THAT(client->take(),
                ElementsAre(escapeDown, escapeUp, P(1, 10, 20, 0, 0), leftUp, P(5, 0, 0, 3, 8)));
    state = sink.snapshot();
    EXPECT_FALSE(state.remoteDragReleaseRepairPending);
    EXPECT_EQ(state.remoteDragReleasePoint, std::nullopt);

    // With no point known the move is left out.
    sink.lock().leaveRemoteBoundary("out");
    client->take();
    EXPECT_TRUE(sink.queueTerminalLeftRelease());
    EXPECT_THAT(client->take(), ElementsAre(escapeDown, escapeUp, leftUp));

    // Without a connection nothing is queued and the repair is dropped.
    client->connected = false;
    EXPECT_FALSE(sink.queueTerminalLeftRelease());
    EXPECT_FALSE(sink.snapshot().remoteDragReleaseRepairPending);
    EXPECT_EQ(log.messages("INPUT][DRAG"),
              (std::vector<std::string>{
                  "terminal release queued ok=1 packets=4 return_point=10,20 source=left-drag-start",
                  "re-entry release repair ok=1 packets=5",
                  "terminal release queued ok=1 packets=3 return_point=- source=left-drag-start"}));
}

TEST_F(InputHotPathSinkTest, DragVisualAndTheSettledDropCursor) {
    LogCapture log(true);
    startInside();
    client->enqueue({P(1, 1, 1, 0, 0), P(4, 0x1E, 0, 0x41, 1)}, false);
    EXPECT_TRUE(sink.setRemoteDragVisual(true));
    EXPECT_THAT(client->take(), ElementsAre(P(1, 1, 1, 0, 0), P(4, 0x1E, 0, 0x41, 1), P(5, 0, 0, 4, 1)));
    client->enqueue({P(1, 1, 1, 0, 0)}, false);
    EXPECT_TRUE(sink.settleVirtualFileDropCursor(40, 50));
    EXPECT_THAT(client->take(), ElementsAre(P(1, 40, 50, 0, 0), P(5, 0, 0, 4, 0)));
    EXPECT_EQ(log.messages("INPUT][DRAG"),
              (std::vector<std::string>{
                  "virtual file drop cursor settled ok=1 point=40,50 drag_visual=0 ordered=1"}));
}

TEST_F(InputHotPathSinkTest, RouteFollowsTheDesktopLockTheConnectionAndTheEmulator) {
    startInside();
    hid->ready = true;

    // Locked while TCP is up: every event goes to the emulator.
    sink.lock().applyRemoteDesktopLock(true);
    EXPECT_TRUE(hid->active);
    EXPECT_THAT(hid->activations, ElementsAre(HIDRouteReason::remoteDesktopLocked));
    sink.lock().sendMouseMove(3, 4, false);
    sink.lock().sendKey(key(0), true);
    EXPECT_THAT(hid->commands, ElementsAre(HIDCommand::syncModifiers({8}), HIDCommand::mouseMove(3, 4),
                                           HIDCommand::key(0x41, true)));
    EXPECT_TRUE(client->take().empty());

    // Unlocked: the emulator's queue is dropped and the state goes out over TCP.
    sink.lock().applyRemoteDesktopLock(false);
    EXPECT_FALSE(hid->active);
    EXPECT_TRUE(hid->commands.empty());
    EXPECT_THAT(client->take(), ElementsAre(P(5, 0, 0, 3, 8)));

    // TCP lost: the emulator takes over; connected again: back to TCP.
    client->connected = false;
    sink.lock().handleTCPLost();
    EXPECT_TRUE(hid->active);
    EXPECT_TRUE(sink.lock().sendWheel(120, 1, 2));
    EXPECT_EQ(hid->commands.back(), HIDCommand::mouseWheel(120, 1, 2));
    client->connected = true;
    sink.lock().handleTCPConnected(false);
    EXPECT_FALSE(hid->active);
    EXPECT_THAT(client->take(), ElementsAre(P(5, 0, 0, 3, 8)));

    // The emulator becoming ready while TCP is up changes nothing.
    sink.lock().handleHIDReady();
    EXPECT_FALSE(hid->active);
    // Connected while the desktop is locked: the emulator keeps the route.
    sink.lock().handleTCPConnected(true);
    EXPECT_TRUE(hid->active);
    EXPECT_TRUE(sink.lock().usesHIDRoute());
}

TEST_F(InputHotPathSinkTest, LeavingReleasesOnBothRoutes) {
    startInside();
    hid->ready = true;
    client->connected = false;
    sink.lock().handleTCPLost();
    sink.lock().sendKey(key(56), true);
    sink.lock().leaveRemoteBoundary("window lost focus");
    EXPECT_EQ(hid->commands, std::vector<HIDCommand>{HIDCommand::releaseAll()});
    EXPECT_THAT(client->take(), ElementsAre(P(4, 0x2A, 0, 0xA0, 0), P(5, 0, 0, 3, 8)));
}

}  // namespace
}  // namespace kavro::test
