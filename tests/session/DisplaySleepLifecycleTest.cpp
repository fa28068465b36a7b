// Display sleep and wake from a real X server reach the lifecycle controller
// through the system notification center. Xvfb has no DPMS, so the screen
// saver's notify events carry them: `xset s activate` and `xset s reset`.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/ProcessRunner.h"
#include "base/ThreadPoolExecutor.h"
#include "platform/linux/LinuxSystemNotificationCenter.h"
#include "session/SystemLifecycleController.h"
#include "support/LogCapture.h"
#include "support/x11/XvfbDisplay.h"

namespace kavro::test {
namespace {

// The calls arrive on the lifecycle's queue; the test waits for them.
class WaitingSession final : public LifecycleSessionHandler {
  public:
    void handleSystemWillSuspend(const std::string& reason, bool) override { record("suspend " + reason); }
    void handleSystemDisplayUnavailable(const std::string& reason) override {
        record("display-unavailable " + reason);
    }
    void handleSystemResume(const std::string& reason) override { record("resume " + reason); }
    void handleDisplayConfigurationChanged(const std::string& reason, const std::string&,
                                           const std::string&) override {
        record("layout " + reason);
    }

    bool waitFor(const std::string& call, double seconds) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::duration<double>(seconds), [&] {
            return std::find(calls_.begin(), calls_.end(), call) != calls_.end();
        });
    }

  private:
    void record(const std::string& call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(call);
        changed_.notify_all();
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> calls_;
};

class IdleDiscovery final : public LifecycleDiscovery {
  public:
    void restart() override {}
};

bool xset(const char* action) {
    return runProcess({"xset", "s", action}).succeeded();
}

TEST(DisplaySleepLifecycleTest, ScreenSaverActivateAndResetAreDisplaySleepAndWake) {
    XvfbDisplay xvfb(XvfbDisplay::Options{640, 480});
    KAVRO_REQUIRE_XVFB(xvfb);
    LogCapture log;
    platform::LogindLifecycleMonitor::Options logind;
    logind.busAddress = "unix:path=/nonexistent/kavro-test-bus";  // no system bus for this test
    auto center = std::make_shared<platform::LinuxSystemNotificationCenter>(logind);
    auto queue = std::make_shared<SerialQueue>("com.kavro.test.lifecycle");
    auto store = std::make_shared<RuntimeStore>();
    auto session = std::make_shared<WaitingSession>();
    auto discovery = std::make_shared<IdleDiscovery>();
    SystemLifecycleDependencies dependencies;
    dependencies.currentPermissionReport = [] { return PermissionReport{}; };
    dependencies.executor = queue;
    dependencies.notificationCenter = center;
    dependencies.currentDisplayFingerprint = [] { return MacDisplayFingerprint{}; };
    auto controller = SystemLifecycleController::create(store, session, discovery, {}, dependencies);
    queue->sync([&] { controller->start(); });

    // The watcher listens shortly after the controller observes; repeat until it has heard.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool asleep = false;
    while (!asleep && std::chrono::steady_clock::now() < deadline) {
        ASSERT_TRUE(xset("activate"));
        asleep = session->waitFor("display-unavailable screens did sleep", 0.3);
        if (!asleep) {
            ASSERT_TRUE(xset("reset"));
        }
    }
    EXPECT_TRUE(asleep);
    ASSERT_TRUE(xset("reset"));
    EXPECT_TRUE(session->waitFor("resume screens did wake", 10));
    EXPECT_TRUE(log.contains("[WARN] [LIFECYCLE] [bg] display sleep reason=screens did sleep"));

    queue->sync([&] { controller->stop(); });
    queue->stop();
}

}  // namespace
}  // namespace kavro::test
