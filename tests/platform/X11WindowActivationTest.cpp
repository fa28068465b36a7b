// Bringing a window forward with a launcher's start-up id, read as the window
// manager reads it: the test holds the root window's substructure redirect
// (as a window manager does) and sees the _NET_ACTIVE_WINDOW request as an
// application's, dated by the id; the window carries _NET_STARTUP_ID; the
// launcher's notification ends with a "remove" message (quoted where the id
// needs it, over several client messages). A start no launcher gave an id is
// dated by the X server.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "base/CFree.h"
#include "platform/linux/x11/X11WindowActivation.h"
#include "support/x11/XvfbDisplay.h"

// After the test framework: Xlib's macros would rewrite its names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace kavro::test {
namespace {

using XDisplay = CHandle<Display, XCloseDisplay>;

// What a window manager sees of one activation.
struct Seen {
    std::optional<long> activeWindowSource;
    std::optional<unsigned long> activeWindowTime;
    std::string startupInfo;
};

// Reads the root window's client messages until the start-up message has ended (or 10 s passed).
Seen readActivation(Display* display, Window target) {
    Seen seen;
    const Atom active = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
    const Atom begin = XInternAtom(display, "_NET_STARTUP_INFO_BEGIN", False);
    const Atom more = XInternAtom(display, "_NET_STARTUP_INFO", False);
    bool ended = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!(ended && seen.activeWindowSource) && std::chrono::steady_clock::now() < deadline) {
        if (XPending(display) == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        XEvent event;
        XNextEvent(display, &event);
        if (event.type != ClientMessage) continue;
        const XClientMessageEvent& message = event.xclient;
        if (message.message_type == active && message.window == target && message.format == 32) {
            seen.activeWindowSource = message.data.l[0];
            seen.activeWindowTime = static_cast<unsigned long>(message.data.l[1]);
        } else if ((message.message_type == begin || message.message_type == more) && message.format == 8) {
            if (message.message_type == begin) seen.startupInfo.clear();
            for (int i = 0; i < 20 && !ended; ++i) {
                if (message.data.b[i] == '\0') {
                    ended = true;
                } else {
                    seen.startupInfo += message.data.b[i];
                }
            }
        }
    }
    return seen;
}

std::string windowText(Display* display, Window window, const char* property) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, window, XInternAtom(display, property, False), 0, 1024, False,
                           AnyPropertyType, &type, &format, &count, &after, &data) != Success ||
        !data) {
        return {};
    }
    std::string text(reinterpret_cast<const char*>(data), count);
    XFree(data);
    return text;
}

TEST(X11WindowActivationTest, AsksTheWindowManagerAsAnApplicationDatedByTheStartupID) {
    XvfbDisplay server(XvfbDisplay::Options{320, 240});
    KAVRO_REQUIRE_XVFB(server);
    const XDisplay manager(XOpenDisplay(server.display().c_str()));
    ASSERT_TRUE(manager);
    Display* display = manager.get();
    const Window root = DefaultRootWindow(display);
    XSelectInput(display, root, SubstructureRedirectMask | PropertyChangeMask);
    const Window target = XCreateSimpleWindow(display, root, 0, 0, 100, 100, 0, 0, 0);
    XSync(display, False);

    struct Case {
        std::string id;
        unsigned long time;
        std::string removal;
    };
    const Case cases[] = {
        {"xfce4-panel-1234-studio-0_TIME4711", 4711, "remove: ID=xfce4-panel-1234-studio-0_TIME4711"},
        {"a \"quoted\" host_TIME9", 9, "remove: ID=\"a \\\"quoted\\\" host_TIME9\""},
        // Without a date the window manager decides by its own rules.
        {"launcher-without-a-date", CurrentTime, "remove: ID=launcher-without-a-date"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        ASSERT_TRUE(platform::activateX11Window(target, c.id));
        const Seen seen = readActivation(display, target);
        EXPECT_EQ(seen.activeWindowSource, 1L);  // an application's request
        EXPECT_EQ(seen.activeWindowTime, c.time);
        EXPECT_EQ(seen.startupInfo, c.removal);
        EXPECT_EQ(windowText(display, target, "_NET_STARTUP_ID"), c.id);
    }
    EXPECT_FALSE(platform::activateX11Window(0, "x_TIME1"));
}

TEST(X11WindowActivationTest, AStartWithoutAnIDIsDatedByTheServer) {
    struct Case {
        std::string id;
        std::optional<uint32_t> time;
    };
    const Case cases[] = {
        {"a_TIME12", 12},           {"a_TIME1_TIME2", 2}, {"a_TIME", std::nullopt},
        {"a_TIMEx1", std::nullopt}, {"a", std::nullopt},  {"a_TIME4294967296", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(platform::startupIDTime(c.id), c.time) << c.id;

    XvfbDisplay server(XvfbDisplay::Options{320, 240});
    KAVRO_REQUIRE_XVFB(server);
    const std::string first = platform::newX11StartupID();
    const std::string second = platform::newX11StartupID();
    EXPECT_EQ(first.rfind("kavro-" + std::to_string(::getpid()) + "-", 0), 0u) << first;
    const auto firstTime = platform::startupIDTime(first);
    const auto secondTime = platform::startupIDTime(second);
    ASSERT_TRUE(firstTime && secondTime) << first << " " << second;
    EXPECT_GT(*firstTime, 0u);
    EXPECT_GE(*secondTime, *firstTime);
}

}  // namespace
}  // namespace kavro::test
