// The lock keys as the portal poster presses them, against a stand-in portal:
// the desktop's own Num Lock and Caps Lock cannot be read through the portal,
// so the poster takes them from the peer's key-state record and presses a lock
// key only where an event wants the other state of one it knows. Without the
// record it presses none (a guess turned the desktop's Num Lock off under the
// peer's first keypad digit). The real GNOME desktop is in the Wayland tests.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>

#include "model/KeyCodes.h"
#include "model/KeyboardModifierFlags.h"
#include "platform/linux/wayland/DesktopPortalSession.h"
#include "platform/linux/wayland/PortalEventPoster.h"
#include "support/PrivateBus.h"
#include "support/fakes/FakeDesktopPortal.h"

namespace kavro::test {
namespace {

using platform::InputEvent;
using platform::InputEventType;

// The key table's keypad 7 and 1 (the kernel's 71 and 79; Num Lock is 69, Caps Lock 58).
constexpr uint16_t keypad7 = 89;
constexpr uint16_t keypad1 = 83;

InputEvent key(uint16_t code, bool down) {
    InputEvent event;
    event.type = down ? InputEventType::keyDown : InputEventType::keyUp;
    event.keyCode = code;
    return event;
}

InputEvent capsLock(bool on) {
    InputEvent event;
    event.type = InputEventType::flagsChanged;
    event.keyCode = key_codes::capsLock;
    event.flags = on ? modifierFlags::capsLock : 0;
    return event;
}

TEST(PortalEventPoster, PressesALockKeyOnlyWhereThePeersRecordSaidTheOtherState) {
    PrivateBus bus;
    KAVRO_REQUIRE_PRIVATE_BUS(bus);
    FakeDesktopPortal desktop(bus.address(), 1);
    ASSERT_TRUE(desktop.isReady());
    auto portal = platform::DesktopPortalSession::create({bus.address(), "", nullptr});
    portal->start("test");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (portal->snapshot().state != platform::DesktopPortalSession::State::running) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << portal->snapshot().endReason;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    struct Record {
        bool capsLock;
        bool numLock;
    };
    struct Case {
        const char* name;
        std::optional<Record> record;  // the peer's key-state record, when it sent one
        std::vector<InputEvent> events;
        // What the portal is sent: the kernel's key code, + pressed, - released.
        std::vector<std::string> sent;
    };
    const Case cases[] = {
        {"no record: the keypad digits as they come",
         std::nullopt,
         {key(keypad7, true), key(keypad7, false), key(keypad1, true), key(keypad1, false)},
         {"71+", "71-", "79+", "79-"}},
        {"Num Lock on in the record: the same",
         Record{false, true},
         {key(keypad7, true), key(keypad7, false)},
         {"71+", "71-"}},
        {"Num Lock off in the record: pressed once, before the first digit",
         Record{false, false},
         {key(keypad7, true), key(keypad7, false), key(keypad1, true), key(keypad1, false)},
         {"69+", "69-", "71+", "71-", "79+", "79-"}},
        {"no record: Caps Lock is never pressed", std::nullopt, {capsLock(true), capsLock(false)}, {}},
        {"Caps Lock off in the record: pressed for each change",
         Record{false, true},
         {capsLock(false), capsLock(true), capsLock(true), capsLock(false)},
         {"58+", "58-", "58+", "58-"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto earlier = desktop.waitForCalls("x", 0, 0);
        const size_t before = earlier.size();
        const size_t markers = std::count_if(earlier.begin(), earlier.end(), [](const auto& call) {
            return call.method == "NotifyPointerButton";
        });
        platform::PortalEventPoster poster(portal);
        if (c.record) poster.adoptPeerLockStates(c.record->capsLock, c.record->numLock);
        for (const auto& event : c.events) EXPECT_TRUE(poster.post(event));
        // A marker after the events: once it arrives, all before it have (one call at a time, in order).
        ASSERT_TRUE(portal->pointerButton(0x110, false));
        const auto calls = desktop.waitForCalls("NotifyPointerButton", markers + 1);
        std::vector<std::string> sent;
        for (size_t i = before; i < calls.size(); ++i) {
            if (calls[i].method != "NotifyKeyboardKeycode") continue;
            sent.push_back(calls[i].options.at("keycode") +
                           (calls[i].options.at("state") == "1" ? "+" : "-"));
        }
        EXPECT_EQ(sent, c.sent);
    }
}

}  // namespace
}  // namespace kavro::test
