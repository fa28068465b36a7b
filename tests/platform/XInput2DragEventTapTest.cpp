// The drag event tap on a private Xvfb: left-button presses, drags and
// releases arrive on the tap's thread with the pointer's place, marked
// injected when this process's poster made them (and noted them in the
// posted-pointer record) and not when another XTest client did (as xdotool
// or a VNC server would); other buttons and moves without the button do not
// arrive; start and stop are safe in any order.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "platform/linux/x11/X11EventPoster.h"
#include "platform/linux/x11/XInput2DragEventTap.h"
#include "support/TemporaryDirectory.h"
#include "support/x11/XvfbDisplay.h"

// Last: Xlib defines names that collide with the test framework's.
// clang-format off
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
// clang-format on

namespace kavro::test {
namespace {

using Event = platform::InjectedDragGestureEvent;
using Kind = Event::Kind;
using Seen = std::pair<Event, bool>;

}  // namespace
}  // namespace kavro::test

namespace kavro::platform {
void PrintTo(const InjectedDragGestureEvent& event, std::ostream* out) {
    const char* kinds[] = {"leftDown", "leftDragged", "leftUp", "cancelled"};
    *out << kinds[int(event.kind)] << " " << pointText(event.point);
}
}  // namespace kavro::platform

namespace kavro::test {
namespace {

constexpr uint64_t ourTag = 0x4B4156524F4D4F55;

// The poster moves to a button's place first; where the pointer already is, the server may or may
// not report a move.
std::vector<Seen> withoutMovesInPlace(const std::vector<Seen>& events) {
    std::vector<Seen> kept;
    for (const auto& seen : events) {
        if (!kept.empty() && seen.first.kind == Kind::leftDragged &&
            seen.first.point == kept.back().first.point)
            continue;
        kept.push_back(seen);
    }
    return kept;
}

TEST(XInput2DragEventTapTest, OnlyGesturesOurPosterMadeArriveInjected) {
    XvfbDisplay xvfb;
    KAVRO_REQUIRE_XVFB(xvfb);
    ScopedEnvironment display{"DISPLAY", xvfb.display().c_str()};
    Display* otherClient = XOpenDisplay(xvfb.display().c_str());
    ASSERT_NE(otherClient, nullptr);
    auto posted = std::make_shared<platform::PostedPointerRecord>();
    platform::X11EventPoster poster(nullptr, posted);
    ASSERT_TRUE(poster.isTrusted());

    std::mutex mutex;
    std::vector<Seen> events;
    const auto tapThread = std::this_thread::get_id();
    platform::XInput2DragEventTap tap(posted);
    tap.stop();  // before start: nothing happens
    ASSERT_TRUE(tap.start([&](const Event& event, bool injected) {
        EXPECT_NE(std::this_thread::get_id(), tapThread);
        std::lock_guard lock(mutex);
        events.emplace_back(event, injected);
    }));
    EXPECT_TRUE(tap.start(nullptr));  // already running

    const auto waitForRelease = [&](size_t releases) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            {
                std::lock_guard lock(mutex);
                size_t seen = 0;
                for (const auto& [event, injected] : events) seen += event.kind == Kind::leftUp;
                if (seen >= releases) return true;
            }
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    };
    // Ours: a right click, then a left drag, as the injector posts them (tagged, with their place).
    const auto ours = [&](platform::InputEventType type, Point at, int64_t button = 0) {
        platform::InputEvent event;
        event.type = type;
        event.location = at;
        event.mouseButton = button;
        event.userData = ourTag;
        ASSERT_TRUE(poster.post(event));
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    };
    using Type = platform::InputEventType;
    ours(Type::mouseMoved, {40, 50});
    ours(Type::rightMouseDown, {40, 50}, 1);
    ours(Type::rightMouseUp, {40, 50}, 1);
    ours(Type::leftMouseDown, {40, 50});
    ours(Type::leftMouseDragged, {60, 50});
    ours(Type::leftMouseDragged, {90, 70});
    ours(Type::leftMouseUp, {90, 70});
    ASSERT_TRUE(waitForRelease(1)) << "no release of ours arrived";

    // Another XTest client's drag through the same device.
    const auto theirs = [otherClient](auto&& body) {
        body();
        XSync(otherClient, False);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    };
    theirs([&] { XTestFakeMotionEvent(otherClient, 0, 200, 200, CurrentTime); });
    theirs([&] { XTestFakeButtonEvent(otherClient, 1, True, CurrentTime); });
    theirs([&] { XTestFakeMotionEvent(otherClient, 0, 220, 210, CurrentTime); });
    theirs([&] { XTestFakeButtonEvent(otherClient, 1, False, CurrentTime); });
    ASSERT_TRUE(waitForRelease(2)) << "no release of theirs arrived";
    // Ours again, after theirs: still told apart.
    ours(Type::leftMouseDown, {300, 100});
    ours(Type::leftMouseUp, {300, 100});
    ASSERT_TRUE(waitForRelease(3)) << "the last release did not arrive";

    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    tap.stop();
    tap.stop();
    std::lock_guard lock(mutex);
    const std::vector<Seen> expected = {
        {{Kind::leftDown, {40, 50}, ""}, true},    {{Kind::leftDragged, {60, 50}, ""}, true},
        {{Kind::leftDragged, {90, 70}, ""}, true}, {{Kind::leftUp, {90, 70}, ""}, true},
        {{Kind::leftDown, {200, 200}, ""}, false}, {{Kind::leftDragged, {220, 210}, ""}, false},
        {{Kind::leftUp, {220, 210}, ""}, false},   {{Kind::leftDown, {300, 100}, ""}, true},
        {{Kind::leftUp, {300, 100}, ""}, true},
    };
    EXPECT_EQ(withoutMovesInPlace(events), expected);
    XCloseDisplay(otherClient);
}

TEST(XInput2DragEventTapTest, WithoutADisplayTheStartFails) {
    ScopedEnvironment display{"DISPLAY", ":98765"};
    platform::XInput2DragEventTap tap;
    EXPECT_FALSE(tap.start([](const Event&, bool) { ADD_FAILURE() << "no event without a display"; }));
    tap.stop();
}

}  // namespace
}  // namespace kavro::test
