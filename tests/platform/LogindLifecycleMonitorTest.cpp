// The logind watcher against a private bus with a stand-in login manager.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/linux/systemd/LogindLifecycleMonitor.h"
#include "support/PrivateBus.h"
#include "support/fakes/FakeLoginManager.h"

namespace kavro::test {
namespace {

using Event = platform::LogindLifecycleMonitor::Event;

const char* name(Event event) {
    switch (event) {
        case Event::sessionLocked:
            return "locked";
        case Event::sessionUnlocked:
            return "unlocked";
        case Event::willSleep:
            return "will-sleep";
        case Event::didWake:
            return "did-wake";
        case Event::sessionLeftConsole:
            return "left-console";
        case Event::willPowerOff:
            return "will-power-off";
    }
    return "?";
}

class EventLog {
  public:
    void add(Event event) {
        std::lock_guard lock(mutex_);
        events_.push_back(name(event));
        changed_.notify_all();
    }
    // The events once `count` have arrived (or what came within the time limit).
    std::vector<std::string> waitFor(size_t count, double seconds = 10) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::duration<double>(seconds),
                          [&] { return events_.size() >= count; });
        return events_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> events_;
};

class LogindLifecycleMonitorTest : public ::testing::Test {
  protected:
    std::unique_ptr<platform::LogindLifecycleMonitor> makeMonitor(const std::string& sessionID = "c7") {
        platform::LogindLifecycleMonitor::Options options;
        options.busAddress = bus.address();
        options.sessionID = sessionID;
        options.reconnectSeconds = 0.2;
        auto monitor = std::make_unique<platform::LogindLifecycleMonitor>(
            options, [this](Event event) { events.add(event); });
        monitor->start();
        return monitor;
    }

    PrivateBus bus;
    EventLog events;
};

TEST_F(LogindLifecycleMonitorTest, SleepWakeLockAndUnlockArriveOncePerChange) {
    KAVRO_REQUIRE_PRIVATE_BUS(bus);
    FakeLoginManager manager(bus.address(), "c7");
    ASSERT_TRUE(manager.isReady());
    auto monitor = makeMonitor();
    EXPECT_EQ(monitor->sessionPath(), "/org/freedesktop/login1/session/c7");
    // It reads LockedHint once its subscriptions are in place.
    ASSERT_TRUE(manager.waitForLockedHintReads(1));

    manager.emitLock();
    manager.setLockedHint(true, true);  // the locker confirms: no second event
    manager.emitPrepareForSleep(true);
    manager.emitPrepareForSleep(false);
    manager.emitPrepareForShutdown(false);  // a cancelled shutdown is no event
    manager.emitPrepareForShutdown(true);
    manager.emitLock();  // already locked
    manager.emitUnlock();
    manager.emitUnlock();
    manager.setLockedHint(true, true);  // a locker that only sets the hint
    manager.setLockedHint(false, false);
    manager.emitUnlock();
    EXPECT_EQ(events.waitFor(7),
              (std::vector<std::string>{"locked", "will-sleep", "did-wake", "will-power-off", "unlocked",
                                        "locked", "unlocked"}));
}

TEST_F(LogindLifecycleMonitorTest, AnAlreadyLockedSessionIsTheStartingPoint) {
    KAVRO_REQUIRE_PRIVATE_BUS(bus);
    FakeLoginManager manager(bus.address(), "7", true);
    auto monitor = makeMonitor("7");
    EXPECT_EQ(monitor->sessionPath(), "/org/freedesktop/login1/session/_37");
    ASSERT_TRUE(manager.waitForLockedHintReads(1));
    manager.emitLock();
    manager.emitUnlock();
    EXPECT_EQ(events.waitFor(1), std::vector<std::string>{"unlocked"});
}

TEST_F(LogindLifecycleMonitorTest, SignalsFromAnotherSenderAreIgnored) {
    KAVRO_REQUIRE_PRIVATE_BUS(bus);
    FakeLoginManager manager(bus.address(), "c7");
    auto monitor = makeMonitor();
    ASSERT_TRUE(manager.waitForLockedHintReads(1));
    BusImpostor impostor(bus.address());
    // Sent straight to the watcher, so no match rule of the bus stands in the way.
    ASSERT_TRUE(impostor.sendPrepareForSleep(manager.lastReader(), true));
    manager.emitPrepareForSleep(false);
    EXPECT_EQ(events.waitFor(1), std::vector<std::string>{"did-wake"});
    EXPECT_EQ(events.waitFor(2, 0.3).size(), 1u);
}

TEST_F(LogindLifecycleMonitorTest, ALoginManagerThatAppearsLaterIsFollowed) {
    KAVRO_REQUIRE_PRIVATE_BUS(bus);
    auto monitor = makeMonitor();
    FakeLoginManager manager(bus.address(), "c7");
    ASSERT_TRUE(manager.waitForLockedHintReads(1));
    manager.emitPrepareForSleep(true);
    EXPECT_EQ(events.waitFor(1), std::vector<std::string>{"will-sleep"});
}

TEST_F(LogindLifecycleMonitorTest, StopIsPromptWithoutABusAndNothingArrivesAfterIt) {
    KAVRO_REQUIRE_PRIVATE_BUS(bus);
    {
        platform::LogindLifecycleMonitor::Options options;
        options.busAddress = "unix:path=/nonexistent/kavro-bus";
        platform::LogindLifecycleMonitor unreachable(options, [this](Event event) { events.add(event); });
        unreachable.start();
        const auto begin = std::chrono::steady_clock::now();
        unreachable.stop();
        EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(2));
    }
    FakeLoginManager manager(bus.address(), "c7");
    auto monitor = makeMonitor();
    ASSERT_TRUE(manager.waitForLockedHintReads(1));
    monitor->stop();
    manager.emitPrepareForSleep(true);
    EXPECT_TRUE(events.waitFor(1, 0.3).empty());
}

}  // namespace
}  // namespace kavro::test
