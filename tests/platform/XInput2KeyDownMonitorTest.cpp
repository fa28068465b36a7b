// Key presses typed with xdotool (XTest) on a private Xvfb reach the
// XInput2 observer with their position and the modifiers held.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "base/ProcessRunner.h"
#include "base/ThreadPoolExecutor.h"
#include "platform/linux/x11/XInput2KeyDownMonitor.h"
#include "support/x11/XvfbDisplay.h"

namespace kavro::test {
namespace {

using Key = platform::KeyDownEvent;

TEST(XInput2KeyDownMonitorTest, PressesAnywhereOnTheDisplayArriveWithTheirModifiers) {
    XvfbDisplay display;
    KAVRO_REQUIRE_XVFB(display);
    if (!runProcess({"sh", "-c", "command -v xdotool"}).succeeded())
        GTEST_SKIP() << "xdotool is not installed";

    auto queue = std::make_shared<SerialQueue>("com.kavro.test.keys");
    std::mutex mutex;
    std::vector<Key> presses;
    platform::XInput2KeyDownMonitor monitor(queue, 0.2);
    monitor.start([&](const Key& key) {
        EXPECT_TRUE(queue->isCurrent());
        std::lock_guard lock(mutex);
        presses.push_back(key);
    });
    const auto until = [&](auto done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            {
                std::lock_guard lock(mutex);
                if (done()) return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    };
    ASSERT_TRUE(until([&] { return monitor.isListening(); }));

    // Position codes: 47 V, 46 C; modifier keys themselves are not reported.
    ASSERT_TRUE(runProcess({"xdotool", "key", "ctrl+v", "v", "ctrl+shift+v", "alt+v", "ctrl+c"}).succeeded());
    const std::vector<Key> expected = {
        {47, Key::control}, {47, 0}, {47, Key::control | Key::shift}, {47, Key::alt}, {46, Key::control}};
    ASSERT_TRUE(until([&] { return presses.size() >= expected.size(); }));
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(presses, expected);
    }

    monitor.stop();
    ASSERT_TRUE(runProcess({"xdotool", "key", "ctrl+v"}).succeeded());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    queue->sync([] {});
    std::lock_guard lock(mutex);
    EXPECT_EQ(presses.size(), expected.size()) << "nothing after stop";
}

}  // namespace
}  // namespace kavro::test
