// The emulator worker on a recording device: its queue rules while the
// device holds a write, readiness and refusal, the events of a run, the
// release on stop, and the device leaving and coming back within one run.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "input/hid/HIDAsyncDeviceWorker.h"
#include "input/hid/HIDFrames.h"
#include "support/fakes/FakeHIDDeviceTransport.h"

namespace kavro::test {
namespace {

using testing::ElementsAre;
using Error = platform::HIDTransportError;

// Records every event of the worker with its generation.
class EventLog {
  public:
    HIDAsyncWorker::EventHandler handler() {
        return [this](const HIDAsyncEvent& event, SessionGeneration generation) {
            std::lock_guard guard(lock_);
            events_.emplace_back(event, generation.rawValue);
            changed_.notify_all();
        };
    }
    bool waitForCount(size_t count, double timeoutSeconds = 5.0) {
        std::unique_lock guard(lock_);
        return changed_.wait_for(guard, std::chrono::duration<double>(timeoutSeconds),
                                 [&] { return events_.size() >= count; });
    }
    std::vector<std::pair<HIDAsyncEvent, uint64_t>> events() {
        std::lock_guard guard(lock_);
        return events_;
    }

  private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<std::pair<HIDAsyncEvent, uint64_t>> events_;
};

class HIDAsyncDeviceWorkerTest : public testing::Test {
  protected:
    // Starts a run and waits until the device is ready.
    void startReady(uint64_t generation = 3) {
        worker->start(hidEmulatorIdentity, SessionGeneration{generation}, log.handler());
        ASSERT_TRUE(log.waitForCount(1));
        ASSERT_EQ(log.events()[0].first.kind, HIDAsyncEvent::Kind::ready);
        ASSERT_TRUE(worker->isReady());
    }
    // Holds the device inside one write, so what follows stays queued.
    void holdInsideAWrite() {
        device->update([](auto& d) { d.holdWrites = true; });
        ASSERT_TRUE(worker->enqueue(HIDCommand::key(65, true)));
        ASSERT_TRUE(device->waitUntil([](auto& d) { return d.writesStarted == 1; }));
    }
    void releaseWrites() {
        device->update([](auto& d) { d.holdWrites = false; });
    }

    std::shared_ptr<FakeHIDDeviceTransport> device = std::make_shared<FakeHIDDeviceTransport>();
    std::shared_ptr<HIDAsyncDeviceWorker> worker = std::make_shared<HIDAsyncDeviceWorker>(device, 0.05);
    EventLog log;
};

TEST_F(HIDAsyncDeviceWorkerTest, OpensTheEmulatorAndReportsItReady) {
    EXPECT_FALSE(worker->enqueue(HIDCommand::mouseMove(1, 1)));  // no run
    startReady(3);
    EXPECT_EQ(device->openedIDs, std::make_pair(0x35E6, 0x2402));
    EXPECT_EQ(log.events()[0], std::make_pair(HIDAsyncEvent::ready(device->description), uint64_t{3}));
    EXPECT_TRUE(worker->enqueue(HIDCommand::mouseMove(16, 32)));
    ASSERT_TRUE(device->waitUntil([](auto& d) { return d.frames.size() == 1; }));
    EXPECT_EQ(device->takeFrames()[0], makeHIDAbsoluteMouseFrame(0, 16, 32, 0));
}

TEST_F(HIDAsyncDeviceWorkerTest, QueueKeepsOnlyTheNewestMoveAndBoundsItself) {
    startReady();
    holdInsideAWrite();
    const HIDCommand buttonDown = HIDCommand::mouseButton(RemoteMouseButton::left, true, 1, 1);

    worker->enqueue(HIDCommand::mouseMove(1, 1));
    worker->enqueue(buttonDown);
    worker->enqueue(HIDCommand::mouseMove(2, 2));
    EXPECT_THAT(worker->pendingCommands(), ElementsAre(HIDCommand::mouseMove(2, 2), buttonDown));

    worker->enqueue(HIDCommand::key(66, true));
    worker->enqueue(HIDCommand::releaseAll());
    EXPECT_THAT(worker->pendingCommands(), ElementsAre(HIDCommand::releaseAll()));

    worker->enqueue(HIDCommand::mouseMove(3, 3));
    for (uint16_t i = 0; i < 300; ++i) worker->enqueue(HIDCommand::key(i, true));
    const auto pending = worker->pendingCommands();
    ASSERT_EQ(pending.size(), HIDAsyncDeviceWorker::maximumQueueDepth);
    // The move goes first, then the oldest keys.
    EXPECT_EQ(pending.front(), HIDCommand::key(300 - 256, true));
    EXPECT_EQ(pending.back(), HIDCommand::key(299, true));

    worker->deactivate();
    EXPECT_TRUE(worker->pendingCommands().empty());
    releaseWrites();
}

TEST_F(HIDAsyncDeviceWorkerTest, ActivationReportsOnceWithTheReason) {
    EXPECT_FALSE(worker->activate(HIDRouteReason::tcpUnavailable));
    startReady(4);
    EXPECT_TRUE(worker->activate(HIDRouteReason::remoteDesktopLocked));
    EXPECT_TRUE(worker->activate(HIDRouteReason::tcpUnavailable));
    EXPECT_TRUE(worker->isActive());
    ASSERT_EQ(log.events().size(), 2u);
    EXPECT_EQ(log.events()[1],
              std::make_pair(HIDAsyncEvent::active(HIDRouteReason::remoteDesktopLocked), uint64_t{4}));
    worker->deactivate();
    EXPECT_FALSE(worker->isActive());
}

TEST_F(HIDAsyncDeviceWorkerTest, StopReportsTheStoppedRunAndReleasesBeforeClosing) {
    worker->stop(true);  // no run: nothing reported
    EXPECT_TRUE(log.events().empty());
    startReady(5);
    worker->enqueue(HIDCommand::key(65, true));
    ASSERT_TRUE(device->waitUntil([](auto& d) { return d.frames.size() == 1; }));
    device->takeFrames();

    worker->stop(true);
    EXPECT_EQ(log.events().back(), std::make_pair(HIDAsyncEvent::unavailable("stopped"), uint64_t{5}));
    EXPECT_FALSE(worker->enqueue(HIDCommand::key(65, false)));
    // Closes: the stop without a run, the start's own stop, and this one.
    ASSERT_TRUE(device->waitUntil([](auto& d) { return d.frames.size() == 3 && d.closes == 3; }));
    const auto release = hidReleaseFrames();
    EXPECT_EQ(device->takeFrames(), std::vector<Bytes>(release.begin(), release.end()));
    EXPECT_FALSE(device->isOpen());
}

TEST_F(HIDAsyncDeviceWorkerTest, MissingDeviceIsReportedOnceAndOpenedWhenItArrives) {
    device->update([](auto& d) {
        d.openError = Error(Error::Kind::notAvailable, "HID device not found: VID_35E6&PID_2402");
    });
    worker->start(hidEmulatorIdentity, SessionGeneration{6}, log.handler());
    ASSERT_TRUE(device->waitUntil([](auto& d) { return d.opens >= 4; }));
    EXPECT_THAT(log.events(), ElementsAre(std::make_pair(
                                  HIDAsyncEvent::unavailable("HID device not found: VID_35E6&PID_2402"), 6)));
    EXPECT_FALSE(worker->enqueue(HIDCommand::key(65, true)));

    device->update([](auto& d) { d.openError.reset(); });
    ASSERT_TRUE(log.waitForCount(2));
    EXPECT_EQ(log.events()[1].first, HIDAsyncEvent::ready(device->description));
    EXPECT_TRUE(worker->enqueue(HIDCommand::key(65, true)));
}

TEST_F(HIDAsyncDeviceWorkerTest, FailedWriteEndsTheDeviceUntilItOpensAgain) {
    startReady(7);
    ASSERT_TRUE(worker->activate(HIDRouteReason::tcpUnavailable));
    device->update([](auto& d) {
        d.sendError =
            Error(Error::Kind::sendFailed, "write to /dev/hidraw0 failed: No such device (errno 19)");
        d.openError = Error(Error::Kind::notAvailable, "HID device not found: VID_35E6&PID_2402");
    });
    worker->enqueue(HIDCommand::key(65, true));
    ASSERT_TRUE(log.waitForCount(4));
    const auto events = log.events();
    EXPECT_EQ(events[2].first,
              HIDAsyncEvent::error("write to /dev/hidraw0 failed: No such device (errno 19)"));
    EXPECT_EQ(events[3].first, HIDAsyncEvent::unavailable("HID device not found: VID_35E6&PID_2402"));
    EXPECT_FALSE(worker->isActive());
    EXPECT_FALSE(worker->enqueue(HIDCommand::key(65, false)));

    device->update([](auto& d) {
        d.sendError.reset();
        d.openError.reset();
    });
    ASSERT_TRUE(log.waitForCount(5));
    EXPECT_EQ(log.events()[4].first.kind, HIDAsyncEvent::Kind::ready);
    // A fresh device: no key is still held from before.
    worker->enqueue(HIDCommand::key(66, false));
    ASSERT_TRUE(device->waitUntil([](auto& d) { return !d.frames.empty(); }));
    EXPECT_EQ(device->takeFrames().back(), makeHIDKeyboardFrame(0, 0));
}

TEST_F(HIDAsyncDeviceWorkerTest, DeviceUnpluggedWhileIdleIsNoticedWithoutAWrite) {
    startReady(8);
    device->update([](auto& d) {
        d.attached = false;
        d.openError = Error(Error::Kind::notAvailable, "HID device not found: VID_35E6&PID_2402");
    });
    ASSERT_TRUE(log.waitForCount(3));
    // The loss first, then why it does not open again.
    EXPECT_EQ(log.events()[1].first, HIDAsyncEvent::unavailable("HID device detached"));
    EXPECT_EQ(log.events()[2].first, HIDAsyncEvent::unavailable("HID device not found: VID_35E6&PID_2402"));
    EXPECT_FALSE(worker->isReady());
}

TEST_F(HIDAsyncDeviceWorkerTest, ANewStartClosesTheOldDeviceBeforeOpeningAgain) {
    startReady(9);
    worker->start(hidEmulatorIdentity, SessionGeneration{10}, log.handler());
    ASSERT_TRUE(log.waitForCount(3));
    const auto events = log.events();
    EXPECT_EQ(events[1], std::make_pair(HIDAsyncEvent::unavailable("stopped"), uint64_t{9}));
    EXPECT_EQ(events[2].second, 10u);
    EXPECT_TRUE(device->waitUntil([](auto& d) { return d.closes == 2 && d.opens == 2; }, 0));
}

TEST(HIDAsyncDeviceWorker, WithoutDeviceAccessEveryRunIsUnavailable) {
    HIDAsyncDeviceWorker worker(nullptr);
    EventLog log;
    worker.start(hidEmulatorIdentity, SessionGeneration{1}, log.handler());
    ASSERT_TRUE(log.waitForCount(1));
    EXPECT_EQ(log.events()[0].first,
              HIDAsyncEvent::unavailable("HID device access unavailable: VID_35E6&PID_2402"));
    EXPECT_FALSE(worker.activate(HIDRouteReason::tcpUnavailable));
}

}  // namespace
}  // namespace kavro::test
