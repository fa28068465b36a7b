// Display layout changes on the shared Xvfb server reach the screen-change
// watcher and, through the system notification center, its observers.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/ProcessRunner.h"
#include "platform/linux/LinuxSystemNotificationCenter.h"
#include "platform/linux/x11/XRandRScreenChangeMonitor.h"
#include "support/x11/XvfbDisplay.h"

namespace kavro::test {
namespace {

class Counter {
  public:
    void increment() {
        std::lock_guard lock(mutex_);
        ++count_;
        changed_.notify_all();
    }
    // The count once it reached `atLeast`, or after the time limit.
    int waitFor(int atLeast, double seconds = 10) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return count_ >= atLeast; });
        return count_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int count_ = 0;
};

// A private server, so that its mode changes disturb no other test.
class ModeSwitchingXvfb {
  public:
    ModeSwitchingXvfb() : xvfb_(XvfbDisplay::Options{1280, 720}) {
        ready_ = xvfb_.isRunning() &&
                 runProcess({"xrandr", "--newmode", "640x480", "25.175", "640", "656", "752", "800", "480",
                             "490", "492", "525", "-hsync", "-vsync"})
                     .succeeded() &&
                 runProcess({"xrandr", "--addmode", "screen", "640x480"}).succeeded();
    }
    bool isReady() const { return ready_; }
    std::string failure() const { return xvfb_.isRunning() ? "xrandr cannot add a mode" : xvfb_.failure(); }

  private:
    XvfbDisplay xvfb_;
    bool ready_ = false;
};

// Switches the screen between its two modes: a layout change the server announces.
bool switchMode(bool small) {
    return runProcess({"xrandr", "--output", "screen", "--mode", small ? "640x480" : "1280x720"}).succeeded();
}

bool waitUntilListening(const platform::XRandRScreenChangeMonitor& monitor) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!monitor.isListening() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return monitor.isListening();
}

TEST(XRandRScreenChangeMonitor, ReportsLayoutChangesUntilStopped) {
    ModeSwitchingXvfb xvfb;
    if (!xvfb.isReady()) GTEST_SKIP() << xvfb.failure();
    Counter changes;
    platform::XRandRScreenChangeMonitor monitor([&] { changes.increment(); });
    monitor.start();
    ASSERT_TRUE(waitUntilListening(monitor));
    ASSERT_TRUE(switchMode(true));
    EXPECT_GE(changes.waitFor(1), 1);
    ASSERT_TRUE(switchMode(false));
    EXPECT_GE(changes.waitFor(2), 2);

    monitor.stop();
    const int afterStop = changes.waitFor(0, 0);
    ASSERT_TRUE(switchMode(true));
    ASSERT_TRUE(switchMode(false));
    EXPECT_EQ(changes.waitFor(afterStop + 1, 0.3), afterStop);
}

TEST(XRandRScreenChangeMonitor, NotificationCenterRunsTheWatcherOnlyWhileObserved) {
    ModeSwitchingXvfb xvfb;
    if (!xvfb.isReady()) GTEST_SKIP() << xvfb.failure();
    auto center = std::make_shared<platform::LinuxSystemNotificationCenter>();
    Counter changes;
    auto subscription = center->addObserver(platform::SystemNotification::screenParametersChanged,
                                            [&] { changes.increment(); });
    // The watcher listens shortly after the first observer arrives; repeat the change until it is heard.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool added = false;
    while (changes.waitFor(1, 0.2) < 1 && std::chrono::steady_clock::now() < deadline) {
        ASSERT_TRUE(switchMode(added = !added));
    }
    EXPECT_GE(changes.waitFor(1, 0), 1);
    if (added) {
        ASSERT_TRUE(switchMode(false));
    }

    subscription.cancel();
    const int afterCancel = changes.waitFor(0, 0.2);
    ASSERT_TRUE(switchMode(true));
    ASSERT_TRUE(switchMode(false));
    EXPECT_EQ(changes.waitFor(afterCancel + 1, 0.3), afterCancel);
}

}  // namespace
}  // namespace kavro::test
