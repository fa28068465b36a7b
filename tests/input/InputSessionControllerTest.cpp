#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "input/InputSessionFixture.h"
#include "input/hid/HIDAsyncDeviceWorker.h"
#include "support/LogCapture.h"
#include "support/fakes/FakeHIDDeviceTransport.h"

namespace kavro::test {
namespace {

using testing::ElementsAre;

class InputSessionControllerTest : public InputSessionFixture {
  protected:
    std::pair<ChannelState, InputState> status() const {
        return {store->snapshot().network.input, store->snapshot().input};
    }
};

using Status = std::pair<ChannelState, InputState>;

TEST_F(InputSessionControllerTest, StartStopAndReplace) {
    LogCapture log(true);
    start();
    EXPECT_EQ(client->configuration, (InputClientConfiguration{"10.77.0.1", "10.77.0.2", 5000, generation}));
    EXPECT_EQ(hid->identity, (HIDDeviceIdentity{0x35E6, 0x2402}));
    EXPECT_EQ(status(), Status(ChannelState::connecting, InputState::disconnected));
    EXPECT_TRUE(controller->hotPath()->snapshot().sessionActive);

    // Something held on the peer when a new session replaces this one.
    connect();
    ASSERT_TRUE(controller->hotPath()->enterRemoteBoundary({false, false, false, false, false, true}));
    controller->hotPath()->lock().sendKey(*windowsKeyDescriptor(56), true);
    controller->start("10.77.0.1", "10.77.0.3", 5001, SessionGeneration(8));
    // Every start stops first; the second stop carries the releases.
    ASSERT_EQ(client->stops.size(), 2u);
    EXPECT_THAT(client->stops[1], ElementsAre(InputPacket{4, 0x2A, 0, 0xA0, 0}, InputPacket{5, 0, 0, 3, 8}));
    EXPECT_THAT(hid->stopsWithRelease, ElementsAre(true, true));
    EXPECT_EQ(status(), Status(ChannelState::connecting, InputState::disconnected));
    EXPECT_EQ(controller->activeGeneration(), SessionGeneration(8));

    // A stop without reset leaves the statuses as they are.
    store->set(&RuntimeSnapshot::hid, HIDState::ready);
    controller->stop("keep", false);
    EXPECT_EQ(status(), Status(ChannelState::connecting, InputState::disconnected));
    EXPECT_EQ(store->snapshot().hid, HIDState::ready);
    EXPECT_FALSE(controller->hotPath()->snapshot().sessionActive);
    controller->stop("session disconnect", true);
    EXPECT_EQ(status(), Status(ChannelState::disconnected, InputState::disconnected));
    EXPECT_EQ(store->snapshot().hid, HIDState::unavailable);
    EXPECT_THAT(log.messages("INPUT][TCP"),
                ElementsAre("client stop reason=replace controller session",
                            "client start generation=7 local=10.77.0.1 peer=10.77.0.2:5000",
                            "ready generation=7; route=tcp", "client stop reason=replace controller session",
                            "client start generation=8 local=10.77.0.1 peer=10.77.0.3:5001",
                            "client stop reason=keep", "client stop reason=session disconnect"));
}

TEST_F(InputSessionControllerTest, ClientEventsMoveTheStatusAndTheRoute) {
    LogCapture log(true);
    start();
    struct Step {
        std::string name;
        std::function<void()> act;
        Status expected;
    };
    const std::vector<Step> steps = {
        {"first attempt",
         [&] { clientEvent(InputClientEvent::connecting(1)); },
         {ChannelState::connecting, InputState::disconnected}},
        {"second attempt",
         [&] { clientEvent(InputClientEvent::connecting(2)); },
         {ChannelState::connecting, InputState::disconnected}},
        {"refused, emulator not ready",
         [&] { clientEvent(InputClientEvent::disconnected("connect failed")); },
         {ChannelState::connecting, InputState::disconnected}},
        {"connected", [&] { connect(); }, {ChannelState::connected, InputState::tcp}},
        {"lost with the emulator ready",
         [&] {
             hid->ready = true;
             client->connected = false;
             clientEvent(InputClientEvent::disconnected("send failed errno=32"));
         },
         {ChannelState::connecting, InputState::hid}},
        {"back on TCP", [&] { connect(); }, {ChannelState::connected, InputState::tcp}},
        {"an error",
         [&] { clientEvent(InputClientEvent::error("input failed")); },
         {ChannelState::error, InputState::error}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        step.act();
        EXPECT_EQ(status(), step.expected);
    }
    EXPECT_EQ(store->snapshot().message, "input failed");
    EXPECT_FALSE(hid->active);
    EXPECT_THAT(log.messages("INPUT][TCP"),
                ElementsAre("client stop reason=replace controller session",
                            "client start generation=7 local=10.77.0.1 peer=10.77.0.2:5000",
                            "connecting generation=7", "retrying generation=7 reason=connect failed",
                            "ready generation=7; route=tcp", "ready generation=7; route=tcp"));
    EXPECT_THAT(log.messages("HIDROUTE", "WARN"),
                ElementsAre("tcp unavailable -> hid generation=7 reason=send failed errno=32"));

    // Events of another generation, or after the store moved on, change nothing.
    clientEvent(InputClientEvent::connected(), SessionGeneration(6));
    EXPECT_EQ(status(), Status(ChannelState::error, InputState::error));
    store->set(&RuntimeSnapshot::generation, SessionGeneration(8));
    clientEvent(InputClientEvent::connected());
    EXPECT_EQ(status(), Status(ChannelState::error, InputState::error));
}

TEST_F(InputSessionControllerTest, TheDesktopLockMovesTheRouteToTheEmulatorAndBack) {
    start();
    hid->ready = true;
    connect();
    controller->setRemoteDesktopLocked(true);
    EXPECT_EQ(status(), Status(ChannelState::connected, InputState::hid));
    EXPECT_TRUE(hid->active);
    controller->setRemoteDesktopLocked(false);
    EXPECT_EQ(status(), Status(ChannelState::connected, InputState::tcp));
    EXPECT_FALSE(hid->active);

    // Connected while the peer says its desktop is locked: the emulator keeps the route.
    store->set(&RuntimeSnapshot::remoteDesktopLocked, true);
    connect();
    EXPECT_EQ(status(), Status(ChannelState::connected, InputState::hid));

    // Unlocked while TCP is down: no change until the client reports connected.
    client->connected = false;
    store->set(&RuntimeSnapshot::input, InputState::hid);
    controller->setRemoteDesktopLocked(false);
    EXPECT_EQ(status(), Status(ChannelState::connected, InputState::hid));
    EXPECT_TRUE(hid->active);
}

TEST_F(InputSessionControllerTest, EmulatorEvents) {
    LogCapture log(true);
    start();
    EXPECT_EQ(store->snapshot().hid, HIDState::unavailable);
    hid->ready = true;
    // Ready while TCP is down: the emulator takes the route at once.
    hidEvent(HIDAsyncEvent::ready("VID_35E6&PID_2402 test"));
    EXPECT_EQ(store->snapshot().hid, HIDState::active);
    EXPECT_EQ(store->snapshot().input, InputState::hid);
    hidEvent(HIDAsyncEvent::error("write failed"));
    EXPECT_EQ(store->snapshot().hid, HIDState::error);
    EXPECT_EQ(store->snapshot().input, InputState::error);
    connect();
    hidEvent(HIDAsyncEvent::error("write failed"));
    EXPECT_EQ(store->snapshot().input, InputState::tcp);
    hidEvent(HIDAsyncEvent::unavailable("HID device not found"));
    EXPECT_EQ(store->snapshot().hid, HIDState::unavailable);
    EXPECT_THAT(log.messages("HIDROUTE"),
                ElementsAre("hid ready generation=7 VID_35E6&PID_2402 test",
                            "hid active generation=7 reason=tcpUnavailable",
                            "hid error generation=7 message=write failed",
                            "hid error generation=7 message=write failed",
                            "hid unavailable generation=7 message=HID device not found"));
}

// When the emulator goes away or fails, a route shown as hid follows what can still carry input:
// TCP when it is connected (the hot path uses it whatever the desktop lock says), else nothing.
TEST_F(InputSessionControllerTest, TheRouteFollowsWhatCanCarryInputWhenTheEmulatorGoes) {
    struct Case {
        const char* name;
        bool tcpConnected;
        bool desktopLocked;
        HIDAsyncEvent loss;
        Status expected;
        bool remoteInputActive;
    };
    const std::vector<Case> cases = {
        {"unplugged, TCP down", false, false, HIDAsyncEvent::unavailable("HID device detached"),
         Status(ChannelState::connecting, InputState::disconnected), false},
        {"failed, TCP down", false, false, HIDAsyncEvent::error("write failed"),
         Status(ChannelState::connecting, InputState::error), false},
        {"unplugged, desktop locked, TCP up", true, true, HIDAsyncEvent::unavailable("HID device detached"),
         Status(ChannelState::connected, InputState::tcp), true},
        {"failed, desktop locked, TCP up", true, true, HIDAsyncEvent::error("write failed"),
         Status(ChannelState::connected, InputState::tcp), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start();
        hid->ready = true;
        if (c.tcpConnected) connect();
        store->set(&RuntimeSnapshot::remoteDesktopLocked, c.desktopLocked);
        if (c.desktopLocked) controller->setRemoteDesktopLocked(true);
        hidEvent(HIDAsyncEvent::ready("VID_35E6&PID_2402 test"));
        ASSERT_EQ(store->snapshot().input, InputState::hid);
        ASSERT_TRUE(controller->isRemoteInputActive());
        hid->ready = false;
        hid->deactivate();
        hidEvent(c.loss);
        EXPECT_EQ(status(), c.expected);
        EXPECT_EQ(controller->isRemoteInputActive(), c.remoteInputActive);
        client->connected = false;
        store->set(&RuntimeSnapshot::remoteDesktopLocked, false);
    }
    // On TCP, an emulator going away changes only its own state.
    start();
    connect();
    hidEvent(HIDAsyncEvent::unavailable("HID device detached"));
    EXPECT_EQ(status(), Status(ChannelState::connected, InputState::tcp));
    EXPECT_EQ(store->snapshot().hid, HIDState::unavailable);
}

// The real worker on a fake device: pulling the idle emulator out while TCP is down ends the route.
TEST_F(InputSessionControllerTest, UnpluggingTheIdleEmulatorEndsTheRouteWhileTCPIsDown) {
    auto device = std::make_shared<FakeHIDDeviceTransport>();
    auto worker = std::make_shared<HIDAsyncDeviceWorker>(device, 0.05);
    controller = InputSessionController::create(store, {client, worker});
    start();
    const auto waitFor = [&](const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            main->runPending();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return done();
    };
    ASSERT_TRUE(waitFor([&] { return store->snapshot().input == InputState::hid; }));
    EXPECT_TRUE(controller->isRemoteInputActive());

    device->update([](auto& d) {
        d.attached = false;
        d.openError = platform::HIDTransportError(platform::HIDTransportError::Kind::notAvailable,
                                                  "HID device not found: VID_35E6&PID_2402");
    });
    ASSERT_TRUE(waitFor([&] { return store->snapshot().hid == HIDState::unavailable; }));
    EXPECT_EQ(status(), Status(ChannelState::connecting, InputState::disconnected));
    EXPECT_FALSE(controller->isRemoteInputActive());
    controller->stop("session disconnect", true);
}

TEST_F(InputSessionControllerTest, RemoteInputIsActiveOnlyInAConnectedControllerSessionOfThisGeneration) {
    EXPECT_FALSE(controller->isRemoteInputActive());
    start();
    EXPECT_FALSE(controller->isRemoteInputActive());  // no route yet
    connect();
    EXPECT_TRUE(controller->isRemoteInputActive());
    store->set(&RuntimeSnapshot::session, SessionState::waitingFirstVideo);
    EXPECT_FALSE(controller->isRemoteInputActive());
    store->set(&RuntimeSnapshot::session, SessionState::connectedController);
    store->set(&RuntimeSnapshot::generation, SessionGeneration(9));
    EXPECT_FALSE(controller->isRemoteInputActive());
    store->set(&RuntimeSnapshot::generation, generation);
    EXPECT_TRUE(controller->isRemoteInputActive());
    controller->stop("session disconnect", false);
    EXPECT_FALSE(controller->isRemoteInputActive());
    store.reset();
    EXPECT_FALSE(controller->isRemoteInputActive());
}

}  // namespace
}  // namespace kavro::test
