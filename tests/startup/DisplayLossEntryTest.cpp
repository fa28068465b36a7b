// A headless desktop application whose X display goes away (noticed on some
// other thread) stops in order on the main thread, with the loss logged first,
// and the process then ends with status 1 by itself: never through exit(),
// whose exit handlers and destructors would run under the threads still inside
// the display libraries. In a Wayland session that X server is XWayland, whose
// loss ends nothing: it is logged and the application runs on until it is told
// to end. The entry runs in a child process, as main() runs it.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>
#include <utility>

#include "base/RunLoop.h"
#include "platform/linux/x11/X11DisplayLoss.h"
#include "startup/ProcessEntry.h"
#include "startup/StartupFixture.h"

namespace kavro::test {
namespace {

// Its display goes away, noticed on a thread of its own, as soon as it is made.
class LosingApplication final : public DesktopApplication {
  public:
    explicit LosingApplication(std::function<void()> onStop)
        : onStop_(std::move(onStop)), notice_([] { platform::reportX11DisplayLost("test: server gone"); }) {}
    ~LosingApplication() override { notice_.join(); }
    void stop() override { onStop_(); }
    void handleUserSignal() override {}

  private:
    std::function<void()> onStop_;
    std::thread notice_;
};

class DisplayLossEntryTest : public StartupTest {
  protected:
    // As main() ends: with what the entry returns, through exit().
    [[noreturn]] void runAsMain(bool waylandSession = false) {
        RunLoop::blockTerminationSignals();
        ScopedEnvironment headless("KAVRO_HEADLESS", "1");
        std::atexit([] { std::fputs("exit handlers ran\n", stderr); });
        platform_.displayLoss = std::make_shared<platform::X11DisplayLossMonitor>(!waylandSession);
        // XWayland's loss is logged and nothing ends: a termination signal ends the application. It
        // goes to the run loop's thread: the test's other threads do not block it.
        if (waylandSession) {
            std::thread([this, loopThread = ::pthread_self()] {
                while (
                    !log_->contains("[WARN] [STARTUP][UI] [bg] X display lost reason=test: server gone "
                                    "server=xwayland action=continue")) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
                ::pthread_kill(loopThread, SIGTERM);
            }).detach();
        }
        RoleEntries entries;
        entries.desktopApplication = [this](const platform::PlatformServices&) {
            return std::make_unique<LosingApplication>([this] {
                const bool logged = log_->contains(
                    "[ERROR] [STARTUP][UI] [bg] X display lost reason=test: server gone action=exit");
                std::fputs(logged ? "stopped after the loss was logged\n" : "stopped\n", stderr);
            });
        };
        char name[] = "kavro";
        char* argv[] = {name, nullptr};
        std::exit(runProcessEntry(1, argv, platform_, std::move(entries)));
    }
};

TEST_F(DisplayLossEntryTest, TheApplicationStopsAndTheProcessEndsWithoutItsExitHandlers) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(runAsMain(), testing::ExitedWithCode(1), "^stopped after the loss was logged\n$");
}

TEST_F(DisplayLossEntryTest, XWaylandGoingAwayEndsNothing) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(runAsMain(true), testing::ExitedWithCode(0), "^stopped\nexit handlers ran\n$");
}

}  // namespace
}  // namespace kavro::test
