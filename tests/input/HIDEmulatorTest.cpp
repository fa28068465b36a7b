// The emulator path end to end on a fake sysfs tree whose hidraw nodes are
// FIFOs the test reads: the exact report stream of a typed word, a drag and a
// wheel notch; the report-id byte of a numbered device; the emulator plugged
// in late, pulled and plugged in again on another node; and the controller's
// route switching between the emulator and TCP as the peer's desktop locks
// and the TCP connection comes and goes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <deque>
#include <thread>

#include "input/InputFakes.h"
#include "input/InputSessionController.h"
#include "input/hid/HIDAsyncDeviceWorker.h"
#include "input/hid/HIDFrames.h"
#include "platform/linux/system/HidrawDeviceTransport.h"
#include "support/TemporaryDirectory.h"
#include "support/fakes/FakeHidrawSysfs.h"
#include "wire/WireTestSupport.h"

namespace kavro::test {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;

// Each frame as a report of a device without numbered reports.
Bytes reports(std::initializer_list<Bytes> frames) {
    Bytes out;
    for (const Bytes& frame : frames) {
        out.push_back(0);
        out.insert(out.end(), frame.begin(), frame.end());
    }
    return out;
}

// The main thread of these tests: other threads post, the test thread pumps.
class PumpedMainExecutor final : public Executor {
  public:
    void post(Task task) override {
        std::lock_guard guard(lock_);
        tasks_.push_back(std::move(task));
    }
    TimerHandle postAfter(double, Task task) override {
        post(std::move(task));
        return {};
    }
    bool isCurrent() const override { return true; }
    void pump() {
        while (true) {
            Task task;
            {
                std::lock_guard guard(lock_);
                if (tasks_.empty()) return;
                task = std::move(tasks_.front());
                tasks_.pop_front();
            }
            task();
        }
    }
    // Pumps until the condition holds; false after five seconds.
    template <typename Condition>
    bool pumpUntil(Condition condition) {
        for (int i = 0; i < 500; ++i) {
            pump();
            if (condition()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

  private:
    std::mutex lock_;
    std::deque<Task> tasks_;
};

class HIDEmulatorTest : public testing::Test {
  protected:
    void SetUp() override {
        previousMain = mainExecutorPtr();
        setMainExecutor(main);
    }
    void TearDown() override {
        worker.reset();
        setMainExecutor(previousMain);
    }
    void startWorker(uint64_t generation = 1) {
        worker->start(hidEmulatorIdentity, SessionGeneration{generation},
                      [this](const HIDAsyncEvent& event, SessionGeneration) {
                          main->post([this, event] { events.push_back(event); });
                      });
    }
    bool waitForEvent(HIDAsyncEvent::Kind kind) {
        return main->pumpUntil([&] { return !events.empty() && events.back().kind == kind; });
    }
    // Commands sent in order once the device is ready; each waits for its reports.
    Bytes send(const std::vector<HIDCommand>& commands, int node, size_t reportBytes) {
        for (const auto& command : commands) EXPECT_TRUE(worker->enqueue(command));
        return sysfs.read(node, reportBytes);
    }

    std::shared_ptr<PumpedMainExecutor> main = std::make_shared<PumpedMainExecutor>();
    std::shared_ptr<Executor> previousMain;
    TemporaryDirectory root;
    FakeHidrawSysfs sysfs{root.path()};
    std::shared_ptr<platform::HidrawDeviceTransport> transport =
        std::make_shared<platform::HidrawDeviceTransport>(sysfs.sysfsRoot(), sysfs.deviceRoot());
    std::unique_ptr<HIDAsyncDeviceWorker> worker = std::make_unique<HIDAsyncDeviceWorker>(transport, 0.05);
    std::vector<HIDAsyncEvent> events;
};

TEST_F(HIDEmulatorTest, TypedWordDragAndWheelNotchAsReportsOnTheNode) {
    sysfs.add({.number = 0});
    startWorker();
    ASSERT_TRUE(waitForEvent(HIDAsyncEvent::Kind::ready));
    EXPECT_EQ(events.back().text, "VID_35E6&PID_2402 product=HID Emulator manufacturer=Kavro Test node=" +
                                      sysfs.nodePath(0) + " report_id=0");

    // "Hi": Shift, H, H up, Shift up, I, I up; each report is 0 (no report id) and one frame.
    const auto key = HIDCommand::key;
    EXPECT_EQ(
        send({key(16, true), key(72, true), key(72, false), key(16, false), key(73, true), key(73, false)}, 0,
             6 * 21),
        hexBytes("00 55 AA 00 03 0E 57 AB 00 02 08 02 00 00 00 00 00 00 00 0E 2C"
                 "00 55 AA 00 03 0E 57 AB 00 02 08 02 00 0B 00 00 00 00 00 19 42"
                 "00 55 AA 00 03 0E 57 AB 00 02 08 02 00 00 00 00 00 00 00 0E 2C"
                 "00 55 AA 00 03 0E 57 AB 00 02 08 00 00 00 00 00 00 00 00 0C 28"
                 "00 55 AA 00 03 0E 57 AB 00 02 08 00 00 0C 00 00 00 00 00 18 40"
                 "00 55 AA 00 03 0E 57 AB 00 02 08 00 00 00 00 00 00 00 00 0C 28"));

    // A drag: left down at (100, 100), a move with the button held, up at the end.
    EXPECT_EQ(send({HIDCommand::mouseButton(RemoteMouseButton::left, true, 100, 100)}, 0, 20),
              hexBytes("00 55 AA 00 04 0D 57 AB 00 04 07 02 01 64 00 64 00 00 D8 C0"));
    EXPECT_EQ(send({HIDCommand::mouseMove(200, 150)}, 0, 20),
              hexBytes("00 55 AA 00 04 0D 57 AB 00 04 07 02 01 C8 00 96 00 00 6E EC"));
    EXPECT_EQ(send({HIDCommand::mouseButton(RemoteMouseButton::left, false, 200, 150)}, 0, 20),
              hexBytes("00 55 AA 00 04 0D 57 AB 00 04 07 02 00 C8 00 96 00 00 6D EA"));

    // One wheel notch each way at (100, 200).
    EXPECT_EQ(send({HIDCommand::mouseWheel(120, 100, 200), HIDCommand::mouseWheel(-120, 100, 200)}, 0, 40),
              hexBytes("00 55 AA 00 04 0D 57 AB 00 04 07 02 00 64 00 C8 00 01 3C 88"
                       "00 55 AA 00 04 0D 57 AB 00 04 07 02 00 64 00 C8 00 FF 3A 84"));
    EXPECT_TRUE(sysfs.drain(0).empty());

    // Stopping releases everything on the device, then closes it.
    worker->stop(true);
    EXPECT_EQ(sysfs.read(0, 20 + 21 + 8),
              hexBytes("00 55 AA 00 04 0D 57 AB 00 04 07 02 00 00 00 00 00 00 0F 2E"
                       "00 55 AA 00 03 0E 57 AB 00 02 08 00 00 00 00 00 00 00 00 0C 28"
                       "00 55 AA 00 06 01 01 07"));
}

TEST_F(HIDEmulatorTest, NumberedReportsCarryTheOutputReportsID) {
    // The same USB device also has a keyboard interface, whose LED report cannot take the frames.
    sysfs.add({.number = 1, .descriptor = FakeHidrawSysfs::keyboardDescriptor(), .interface = 0});
    sysfs.add({.number = 2, .descriptor = FakeHidrawSysfs::emulatorDescriptor(5), .interface = 1});
    sysfs.add({.number = 3, .vendorID = 0x046D, .productID = 0xC077, .port = 2});
    startWorker();
    ASSERT_TRUE(waitForEvent(HIDAsyncEvent::Kind::ready));
    EXPECT_THAT(events.back().text, HasSubstr("node=" + sysfs.nodePath(2) + " report_id=5"));
    worker->enqueue(HIDCommand::key(65, true));
    const Bytes expected = concat({{0x05}, makeHIDKeyboardFrame(0, 0x04)});
    EXPECT_EQ(sysfs.read(2, expected.size()), expected);
    EXPECT_TRUE(sysfs.drain(1).empty());
    EXPECT_TRUE(sysfs.drain(3).empty());
}

TEST_F(HIDEmulatorTest, EmulatorPluggedInLatePulledAndPluggedInAgain) {
    startWorker(4);
    ASSERT_TRUE(waitForEvent(HIDAsyncEvent::Kind::unavailable));
    EXPECT_EQ(events.back().text, "HID device not found: VID_35E6&PID_2402");
    EXPECT_FALSE(worker->enqueue(HIDCommand::key(65, true)));

    sysfs.add({.number = 4});
    ASSERT_TRUE(waitForEvent(HIDAsyncEvent::Kind::ready));
    EXPECT_THAT(events.back().text, HasSubstr("node=" + sysfs.nodePath(4)));
    EXPECT_EQ(send({HIDCommand::key(65, true)}, 4, 21).size(), 21u);

    // Pulled while idle: noticed without a write, reported as gone, then as missing.
    sysfs.remove(4);
    ASSERT_TRUE(main->pumpUntil([&] { return events.size() >= 4; }));
    EXPECT_EQ(events[2], HIDAsyncEvent::unavailable("HID device detached"));
    EXPECT_EQ(events[3], HIDAsyncEvent::unavailable("HID device not found: VID_35E6&PID_2402"));
    EXPECT_FALSE(worker->enqueue(HIDCommand::key(65, false)));

    // Back on another node: a fresh device, nothing held from before.
    sysfs.add({.number = 5});
    ASSERT_TRUE(waitForEvent(HIDAsyncEvent::Kind::ready));
    EXPECT_EQ(send({HIDCommand::key(66, false)}, 5, 21),
              hexBytes("00 55 AA 00 03 0E 57 AB 00 02 08 00 00 00 00 00 00 00 00 0C 28"));
    const auto kinds = [&] {
        std::vector<HIDAsyncEvent::Kind> result;
        for (const auto& event : events) result.push_back(event.kind);
        return result;
    }();
    using K = HIDAsyncEvent::Kind;
    EXPECT_THAT(kinds, ElementsAre(K::unavailable, K::ready, K::unavailable, K::unavailable, K::ready));
}

TEST_F(HIDEmulatorTest, AFailedWriteIsAnErrorAndTheNodeIsTriedAgain) {
    sysfs.add({.number = 6});
    startWorker();
    ASSERT_TRUE(waitForEvent(HIDAsyncEvent::Kind::ready));
    // The node stops taking reports while the tree still lists it.
    sysfs.closeReader(6);
    worker->enqueue(HIDCommand::mouseMove(1, 1));
    ASSERT_TRUE(main->pumpUntil([&] { return events.size() >= 3; }));
    EXPECT_EQ(events[1],
              HIDAsyncEvent::error("write to " + sysfs.nodePath(6) + " failed: Broken pipe (errno 32)"));
    EXPECT_EQ(events[2],
              HIDAsyncEvent::unavailable("open " + sysfs.nodePath(6) +
                                         " for VID_35E6&PID_2402 failed: No such device or address "
                                         "(errno 6)"));
    EXPECT_FALSE(worker->enqueue(HIDCommand::mouseMove(1, 1)));
}

// The controller's input session over the real worker and the fake tree, with a recording TCP client.
class HIDRouteTest : public HIDEmulatorTest {
  protected:
    void SetUp() override {
        HIDEmulatorTest::SetUp();
        store = connectedControllerStore(generation);
        sharedWorker = std::make_shared<HIDAsyncDeviceWorker>(transport, 0.05);
        controller = InputSessionController::create(store, {client, sharedWorker});
    }
    void TearDown() override {
        controller.reset();
        sharedWorker.reset();
        HIDEmulatorTest::TearDown();
    }
    std::pair<ChannelState, InputState> status() const {
        return {store->snapshot().network.input, store->snapshot().input};
    }
    void clientEvent(const InputClientEvent& event) {
        client->handler(event, generation);
        main->pump();
    }
    bool key(uint16_t macKeyCode, bool down) {
        return controller->hotPath()->lock().sendKey(*windowsKeyDescriptor(macKeyCode), down);
    }

    static inline const SessionGeneration generation{7};
    std::shared_ptr<RuntimeStore> store;
    std::shared_ptr<FakeInputClient> client = std::make_shared<FakeInputClient>();
    std::shared_ptr<HIDAsyncDeviceWorker> sharedWorker;
    std::shared_ptr<InputSessionController> controller;
};

using Status = std::pair<ChannelState, InputState>;

TEST_F(HIDRouteTest, LockedDesktopGoesToTheEmulatorUnlockedWithTCPGoesOverTCP) {
    sysfs.add({.number = 0});
    controller->start("10.77.0.1", "10.77.0.2", 5000, generation);
    client->connected = true;
    clientEvent(InputClientEvent::connected());
    ASSERT_TRUE(main->pumpUntil([&] { return store->snapshot().hid == HIDState::ready; }));
    EXPECT_EQ(status(), Status(ChannelState::connected, InputState::tcp));
    ASSERT_TRUE(controller->hotPath()->enterRemoteBoundary({false, false, false, false, false, true}));
    client->take();

    // Unlocked with TCP up: records over TCP, nothing on the emulator.
    EXPECT_TRUE(key(0, true));
    EXPECT_TRUE(key(0, false));
    EXPECT_THAT(client->take(),
                ElementsAre(InputPacket{4, 0x1E, 0, 0x41, 1}, InputPacket{4, 0x1E, 0, 0x41, 0}));
    EXPECT_TRUE(sysfs.drain(0).empty());

    // Locked: the emulator takes over (key state first), TCP gets nothing.
    controller->setRemoteDesktopLocked(true);
    store->set(&RuntimeSnapshot::remoteDesktopLocked, true);
    ASSERT_TRUE(main->pumpUntil([&] { return store->snapshot().hid == HIDState::active; }));
    EXPECT_EQ(status(), Status(ChannelState::connected, InputState::hid));
    EXPECT_TRUE(key(11, true));  // B
    EXPECT_TRUE(key(11, false));
    EXPECT_TRUE(controller->hotPath()->lock().sendMouseMove(300, 200, false));
    const Bytes expected = reports({makeHIDKeyboardFrame(0, 0), makeHIDKeyboardFrame(0, 0x05),
                                    makeHIDKeyboardFrame(0, 0), makeHIDAbsoluteMouseFrame(0, 300, 200, 0)});
    EXPECT_EQ(sysfs.read(0, expected.size()), expected);
    EXPECT_TRUE(client->take().empty());

    // Unlocked again with TCP up: the key state goes over TCP and so does what follows.
    controller->setRemoteDesktopLocked(false);
    store->set(&RuntimeSnapshot::remoteDesktopLocked, false);
    EXPECT_EQ(status(), Status(ChannelState::connected, InputState::tcp));
    EXPECT_FALSE(sharedWorker->isActive());
    EXPECT_TRUE(key(8, true));  // C
    EXPECT_THAT(client->take(), ElementsAre(InputPacket{5, 0, 0, 3, 8}, InputPacket{4, 0x2E, 0, 0x43, 1}));
    EXPECT_TRUE(sysfs.drain(0).empty());

    // TCP lost while unlocked: the emulator again; the held C goes up there.
    client->connected = false;
    clientEvent(InputClientEvent::disconnected("connection reset"));
    ASSERT_TRUE(main->pumpUntil([&] { return store->snapshot().input == InputState::hid; }));
    EXPECT_EQ(status(), Status(ChannelState::connecting, InputState::hid));
    EXPECT_TRUE(key(8, false));
    const Bytes released = reports({makeHIDKeyboardFrame(0, 0), makeHIDKeyboardFrame(0, 0)});
    EXPECT_EQ(sysfs.read(0, released.size()), released);

    // The session ends: the emulator is released and closed.
    controller->stop("session disconnect", true);
    const auto frames = hidReleaseFrames();
    const Bytes release = reports({frames[0], frames[1], frames[2]});
    EXPECT_EQ(sysfs.read(0, release.size()), release);
    EXPECT_EQ(store->snapshot().hid, HIDState::unavailable);
}

TEST_F(HIDRouteTest, WithoutTCPTheRouteWaitsForTheEmulatorToArrive) {
    controller->start("10.77.0.1", "10.77.0.2", 5000, generation);
    client->connected = false;
    clientEvent(InputClientEvent::disconnected("connect failed"));
    EXPECT_EQ(status(), Status(ChannelState::connecting, InputState::disconnected));
    EXPECT_FALSE(controller->hotPath()->enterRemoteBoundary({false, false, false, false, false, true}));

    sysfs.add({.number = 0});
    ASSERT_TRUE(main->pumpUntil([&] { return store->snapshot().hid == HIDState::active; }));
    EXPECT_EQ(status(), Status(ChannelState::connecting, InputState::hid));
    ASSERT_TRUE(controller->hotPath()->enterRemoteBoundary({false, false, false, false, false, true}));
    EXPECT_TRUE(controller->hotPath()->lock().sendWheel(120, 10, 10));
    const Bytes expected = reports({makeHIDKeyboardFrame(0, 0), makeHIDAbsoluteMouseFrame(0, 10, 10, 1)});
    EXPECT_EQ(sysfs.read(0, expected.size()), expected);
}

}  // namespace
}  // namespace kavro::test
