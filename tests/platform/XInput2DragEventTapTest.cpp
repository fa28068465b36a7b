// The drag event tap on a private Xvfb: left-button presses, drags and
// releases posted with XTest arrive on the tap's thread, marked injected,
// with the pointer's place; other buttons and moves without the button do
// not; start and stop are safe in any order.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "platform/linux/XInput2DragEventTap.h"
#include "support/TemporaryDirectory.h"
#include "support/XvfbDisplay.h"

// Last: Xlib defines names that collide with the test framework's.
// clang-format off
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
// clang-format on

namespace kavro::test {
namespace {

using Event = platform::InjectedDragGestureEvent;
using Kind = Event::Kind;

TEST(XInput2DragEventTapTest, LeftButtonGesturesPostedWithXTestArriveInjected) {
    XvfbDisplay xvfb;
    KAVRO_REQUIRE_XVFB(xvfb);
    ScopedEnvironment display{"DISPLAY", xvfb.display().c_str()};
    Display* poster = XOpenDisplay(xvfb.display().c_str());
    ASSERT_NE(poster, nullptr);

    std::mutex mutex;
    std::vector<std::pair<Event, bool>> events;
    const auto tapThread = std::this_thread::get_id();
    platform::XInput2DragEventTap tap;
    tap.stop();  // before start: nothing happens
    ASSERT_TRUE(tap.start([&](const Event& event, bool injected) {
        EXPECT_NE(std::this_thread::get_id(), tapThread);
        std::lock_guard lock(mutex);
        events.emplace_back(event, injected);
    }));
    EXPECT_TRUE(tap.start(nullptr));  // already running

    const auto post = [poster](auto&& body) {
        body();
        XSync(poster, False);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    };
    post([&] { XTestFakeMotionEvent(poster, 0, 40, 50, CurrentTime); });
    post([&] { XTestFakeButtonEvent(poster, 3, True, CurrentTime); });
    post([&] { XTestFakeButtonEvent(poster, 3, False, CurrentTime); });
    post([&] { XTestFakeButtonEvent(poster, 1, True, CurrentTime); });
    post([&] { XTestFakeMotionEvent(poster, 0, 60, 50, CurrentTime); });
    post([&] { XTestFakeMotionEvent(poster, 0, 90, 70, CurrentTime); });
    post([&] { XTestFakeButtonEvent(poster, 1, False, CurrentTime); });
    post([&] { XTestFakeMotionEvent(poster, 0, 200, 200, CurrentTime); });

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        {
            std::lock_guard lock(mutex);
            if (!events.empty() && events.back().first.kind == Kind::leftUp) break;
        }
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no release arrived";
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    tap.stop();
    tap.stop();
    std::lock_guard lock(mutex);
    const std::vector<std::pair<Event, bool>> expected = {
        {{Kind::leftDown, {40, 50}, ""}, true},
        {{Kind::leftDragged, {60, 50}, ""}, true},
        {{Kind::leftDragged, {90, 70}, ""}, true},
        {{Kind::leftUp, {90, 70}, ""}, true},
    };
    EXPECT_EQ(events, expected);
    XCloseDisplay(poster);
}

TEST(XInput2DragEventTapTest, WithoutADisplayTheStartFails) {
    ScopedEnvironment display{"DISPLAY", ":98765"};
    platform::XInput2DragEventTap tap;
    EXPECT_FALSE(tap.start([](const Event&, bool) { ADD_FAILURE() << "no event without a display"; }));
    tap.stop();
}

}  // namespace
}  // namespace kavro::test
