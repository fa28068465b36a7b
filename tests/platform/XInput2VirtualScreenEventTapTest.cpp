// The X11 event tap on its own, with a recording handler, on a private Xvfb
// (its frame buffer kept as a file, so the drawn cursor can be read back):
// start and stop, a hold that another client's grab delays or breaks, the
// drag-copy cursor over the whole desktop (as XFixes reports the cursor), and
// an installation that completes only after start gave up.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/ProcessRunner.h"
#include "platform/linux/x11/XInput2VirtualScreenEventTap.h"
#include "support/TemporaryDirectory.h"
#include "support/x11/XvfbDesk.h"
#include "support/x11/XvfbDisplay.h"

// Xlib's macros break GoogleTest's headers: last.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xfixes.h>

namespace kavro::test {
namespace {

using Clock = std::chrono::steady_clock;

bool run(const std::vector<std::string>& command) {
    return runProcess(command).succeeded();
}

// The cursor the server shows now, as XFixes reports it.
struct CursorImage {
    int width = 0, height = 0, xhot = 0, yhot = 0;
    std::vector<unsigned long> pixels;
    bool operator==(const CursorImage&) const = default;
};
CursorImage cursorImage(Display* display) {
    int event = 0, error = 0, major = 4, minor = 0;
    if (!XFixesQueryExtension(display, &event, &error)) return {};
    XFixesQueryVersion(display, &major, &minor);
    XFixesCursorImage* image = XFixesGetCursorImage(display);
    if (!image) return {};
    CursorImage copy{image->width, image->height, image->xhot, image->yhot,
                     std::vector<unsigned long>(image->pixels, image->pixels + image->width * image->height)};
    XFree(image);
    return copy;
}

// The tap on its own, with a recording handler, on one monitor.
class XInput2VirtualScreenEventTapTest : public testing::Test {
  protected:
    using Notice = platform::GlobalEventTapNotice;

    void SetUp() override {
        XvfbDisplay::Options options;
        options.width = 640;
        options.height = 480;
        options.frameBufferDirectory = folder.path();
        xvfb = std::make_unique<XvfbDisplay>(options);
        KAVRO_REQUIRE_XVFB(*xvfb);
        frameBuffer = std::make_unique<FrameBuffer>(folder.file("Xvfb_screen0"));
        client = XOpenDisplay(nullptr);
        ASSERT_NE(client, nullptr);
        other = XOpenDisplay(nullptr);
        ASSERT_NE(other, nullptr);
        paintRootAndShowCursor(client);
    }
    void TearDown() override {
        tap.reset();
        if (other) XCloseDisplay(other);
        if (client) XCloseDisplay(client);
    }

    std::shared_ptr<platform::XInput2VirtualScreenEventTap> makeTap() {
        return std::make_shared<platform::XInput2VirtualScreenEventTap>(
            [this](const platform::GlobalInputEvent& event) {
                std::lock_guard guard(mutex);
                events.push_back(event);
                return false;
            },
            [this](const Notice& notice) {
                std::lock_guard guard(mutex);
                notices.push_back(notice);
            });
    }
    size_t eventCount() {
        std::lock_guard guard(mutex);
        return events.size();
    }
    std::vector<platform::GlobalInputEvent> eventsSeen() {
        std::lock_guard guard(mutex);
        return events;
    }
    bool noticed(Notice::Kind kind, const std::string& reason) {
        std::lock_guard guard(mutex);
        for (const auto& n : notices) {
            if (n.kind == kind && n.reason == reason) return true;
        }
        return false;
    }
    Point pointer() {
        Window rootReturn = 0, child = 0;
        int x = 0, y = 0, wx = 0, wy = 0;
        unsigned int mask = 0;
        XQueryPointer(client, DefaultRootWindow(client), &rootReturn, &child, &x, &y, &wx, &wy, &mask);
        return {static_cast<double>(x), static_cast<double>(y)};
    }
    void moveTo(int x, int y) {
        XTestFakeMotionEvent(client, 0, x, y, CurrentTime);
        XFlush(client);
    }
    int grabKeyboard(Display* display) {
        const int status = XGrabKeyboard(display, DefaultRootWindow(display), False, GrabModeAsync,
                                         GrabModeAsync, CurrentTime);
        XSync(display, False);
        return status;
    }
    void ungrabKeyboard(Display* display) {
        XUngrabKeyboard(display, CurrentTime);
        XSync(display, False);
    }
    // Held by the tap: the pointer waits at the centre, the cursor is off the screen.
    void holdAt(int x, int y) {
        tap->warpCursor({static_cast<double>(x), static_cast<double>(y)});
        tap->associateMouseAndCursor(false);
    }

    TemporaryDirectory folder;
    std::unique_ptr<XvfbDisplay> xvfb;
    std::unique_ptr<FrameBuffer> frameBuffer;
    Display* client = nullptr;
    Display* other = nullptr;
    std::mutex mutex;
    std::vector<platform::GlobalInputEvent> events;
    std::vector<Notice> notices;
    std::shared_ptr<platform::XInput2VirtualScreenEventTap> tap;
};

TEST_F(XInput2VirtualScreenEventTapTest, StartsOnceStopsOnceAndSeesTheDesktopsEventsWhileRunning) {
    tap = makeTap();
    ASSERT_TRUE(tap->start());
    ASSERT_TRUE(tap->start());
    ASSERT_TRUE(waitFor([&] { return noticed(Notice::Kind::started, ""); }));
    moveTo(100, 120);
    ASSERT_TRUE(waitFor([&] { return eventCount() > 0; }));
    const auto seen = eventsSeen();
    EXPECT_EQ(seen.back().type, platform::GlobalInputEventType::mouseMoved);
    EXPECT_EQ(seen.back().location, (Point{100, 120}));
    XTestFakeKeyEvent(client, 38, True, CurrentTime);
    XTestFakeKeyEvent(client, 38, False, CurrentTime);
    XFlush(client);
    ASSERT_TRUE(waitFor([&] { return eventsSeen().back().type == platform::GlobalInputEventType::keyUp; }));
    EXPECT_EQ(eventsSeen().back().keyCode, std::optional<uint16_t>(0));
    tap->stop();
    tap->stop();
    {
        std::lock_guard guard(mutex);
        EXPECT_EQ(std::count_if(notices.begin(), notices.end(),
                                [](const Notice& n) { return n.kind == Notice::Kind::stopped; }),
                  1);
    }
    const size_t before = eventCount();
    moveTo(200, 200);
    pause(0.2);
    EXPECT_EQ(eventCount(), before);
    // Started again after a stop, it serves again.
    ASSERT_TRUE(tap->start());
    moveTo(210, 200);
    ASSERT_TRUE(waitFor([&] { return eventCount() > before; }));
}

TEST_F(XInput2VirtualScreenEventTapTest,
       AHoldTakenByAnotherClientIsTakenBackOnceFreeAndReleasedAfterASecond) {
    tap = makeTap();
    ASSERT_TRUE(tap->start());
    // An open menu somewhere holds the keyboard when the pointer crosses.
    ASSERT_EQ(grabKeyboard(other), GrabSuccess);
    holdAt(300, 200);
    ASSERT_TRUE(waitFor([&] { return noticed(Notice::Kind::holdLost, "already-grabbed"); }));
    EXPECT_FALSE(tap->isHoldingInput());
    pause(0.2);
    ungrabKeyboard(other);
    ASSERT_TRUE(waitFor([&] { return noticed(Notice::Kind::holdRestored, "already-grabbed"); }));
    EXPECT_TRUE(tap->isHoldingInput());
    EXPECT_EQ(grabKeyboard(other), AlreadyGrabbed);
    EXPECT_EQ(pointer(), (Point{320, 240}));
    ASSERT_TRUE(waitFor([&] { return frameBuffer->cursorPixelsNear(320, 240) == 0; }));

    // Released and held again: this time the other client does not let go.
    tap->associateMouseAndCursor(true);
    ASSERT_TRUE(waitFor([&] { return !tap->isHoldingInput(); }));
    ASSERT_TRUE(waitFor([&] { return grabKeyboard(other) == GrabSuccess; }));
    holdAt(300, 200);
    ASSERT_TRUE(waitFor([&] { return noticed(Notice::Kind::holdReleased, "already-grabbed"); }, 5));
    // Nothing of the hold is left: the pointer moves, the cursor shows, the keyboard is the other's.
    EXPECT_FALSE(tap->isHoldingInput());
    moveTo(500, 400);
    ASSERT_TRUE(waitFor([&] { return pointer() == Point{500, 400}; }));
    ASSERT_TRUE(waitFor([&] { return frameBuffer->cursorPixelsNear(500, 400) > 20; }));
    ungrabKeyboard(other);
}

TEST_F(XInput2VirtualScreenEventTapTest, ALostHoldIsTakenBackAndReported) {
    tap = makeTap();
    ASSERT_TRUE(tap->start());
    holdAt(100, 100);
    ASSERT_TRUE(waitFor([&] { return tap->isHoldingInput(); }));
    // The server's grab-break key ends every grab.
    ASSERT_TRUE(run({"setxkbmap", "-option", "grab:break_actions"}));
    ASSERT_TRUE(run({"xdotool", "key", "XF86Ungrab"}));
    ASSERT_TRUE(waitFor([&] { return noticed(Notice::Kind::holdLost, "grab-lost"); }));
    ASSERT_TRUE(waitFor([&] { return noticed(Notice::Kind::holdRestored, "grab-lost"); }));
    EXPECT_TRUE(tap->isHoldingInput());
    EXPECT_EQ(grabKeyboard(other), AlreadyGrabbed);
    // Still held: motion arrives as deltas, the pointer stays.
    const size_t before = eventCount();
    XTestFakeRelativeMotionEvent(client, 7, -3, CurrentTime);
    XFlush(client);
    ASSERT_TRUE(waitFor([&] {
        const auto seen = eventsSeen();
        return seen.size() > before && seen.back().deltaX == 7 && seen.back().deltaY == -3;
    }));
    ASSERT_TRUE(waitFor([&] { return pointer() == Point{320, 240}; }));
    // Stopping lets go of everything.
    tap->stop();
    EXPECT_EQ(grabKeyboard(other), GrabSuccess);
    ungrabKeyboard(other);
    ASSERT_TRUE(waitFor([&] { return frameBuffer->cursorPixelsNear(320, 240) > 20; }));
}

// The return drag's copy cursor is a pointer grab: it shows wherever the pointer goes, other clients
// cannot take the pointer meanwhile, the tap still sees the desktop's events, and the arrow, the
// stop or a hold in between each end or suspend it.
TEST_F(XInput2VirtualScreenEventTapTest, TheDragCopyCursorShowsUntilTheArrowComesBack) {
    tap = makeTap();
    ASSERT_TRUE(tap->start());
    moveTo(200, 150);
    ASSERT_TRUE(waitFor([&] { return pointer() == Point{200, 150}; }));
    const CursorImage arrow = cursorImage(client);
    ASSERT_GT(arrow.width, 0) << "XFixes reports no cursor";
    const auto otherCanGrabPointer = [&] {
        const int status = XGrabPointer(other, DefaultRootWindow(other), False, 0, GrabModeAsync,
                                        GrabModeAsync, None, None, CurrentTime);
        if (status == GrabSuccess) XUngrabPointer(other, CurrentTime);
        XSync(other, False);
        return status == GrabSuccess;
    };

    tap->setCursorShape(platform::GlobalCursorShape::dragCopy);
    ASSERT_TRUE(waitFor([&] { return cursorImage(client) != arrow; }));
    const CursorImage copy = cursorImage(client);
    EXPECT_FALSE(otherCanGrabPointer());
    // The button and the moves of the drag still reach the tap and show in the pointer's state.
    const size_t before = eventCount();
    XTestFakeButtonEvent(client, 1, True, CurrentTime);
    moveTo(260, 170);
    ASSERT_TRUE(waitFor([&] {
        const auto seen = eventsSeen();
        return seen.size() > before && seen.back().type == platform::GlobalInputEventType::leftMouseDragged &&
               seen.back().location == Point{260, 170};
    }));
    EXPECT_EQ(cursorImage(client), copy);
    // Repeated, as the return monitor does on every pass: nothing changes.
    tap->setCursorShape(platform::GlobalCursorShape::dragCopy);
    pause(0.1);
    EXPECT_EQ(cursorImage(client), copy);

    // The drop: the button goes up, the arrow comes back and the pointer is free.
    XTestFakeButtonEvent(client, 1, False, CurrentTime);
    XFlush(client);
    tap->setCursorShape(platform::GlobalCursorShape::arrow);
    ASSERT_TRUE(waitFor([&] { return cursorImage(client) == arrow; }));
    EXPECT_TRUE(otherCanGrabPointer());

    // A hold meanwhile hides the cursor and takes the grab's place; after it the copy shape is back.
    tap->setCursorShape(platform::GlobalCursorShape::dragCopy);
    ASSERT_TRUE(waitFor([&] { return cursorImage(client) == copy; }));
    holdAt(300, 200);
    ASSERT_TRUE(waitFor([&] { return tap->isHoldingInput(); }));
    tap->associateMouseAndCursor(true);
    ASSERT_TRUE(waitFor([&] { return !tap->isHoldingInput(); }));
    ASSERT_TRUE(waitFor([&] { return cursorImage(client) == copy; }));
    EXPECT_FALSE(otherCanGrabPointer());

    // The session ends with the copy shape up: the stop gives everything back.
    tap->stop();
    ASSERT_TRUE(waitFor([&] { return cursorImage(client) == arrow; }));
    EXPECT_TRUE(otherCanGrabPointer());
}

// A connection to the real server that is answered only after `delay`: a tap installing through it
// completes its installation after start() has given up.
class DelayedXProxy {
  public:
    DelayedXProxy(const std::string& serverDisplay, double delay) : delay_(delay) {
        server_ = "/tmp/.X11-unix/X" + serverDisplay.substr(1);
        for (int n = 240; n < 300; ++n) {
            const std::string path = "/tmp/.X11-unix/X" + std::to_string(n);
            if (std::filesystem::exists(path)) continue;
            listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
            if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                ::listen(listener_, 4) == 0) {
                path_ = path;
                display_ = ":" + std::to_string(n);
                break;
            }
            ::close(listener_);
            listener_ = -1;
        }
        if (listener_ >= 0) thread_ = std::thread([this] { run(); });
    }
    ~DelayedXProxy() {
        stopping_ = true;
        if (thread_.joinable()) thread_.join();
        if (listener_ >= 0) ::close(listener_);
        if (!path_.empty()) std::filesystem::remove(path_);
    }
    const std::string& display() const { return display_; }
    bool clientClosed() const { return clientClosed_; }
    bool forwarding() const { return forwarding_; }

  private:
    bool waitReadable(int fd, int ms) {
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, ms) > 0;
    }
    void run() {
        while (!stopping_ && !waitReadable(listener_, 20)) {
        }
        if (stopping_) return;
        const int client = ::accept(listener_, nullptr, nullptr);
        const auto until = Clock::now() + std::chrono::duration<double>(delay_);
        while (!stopping_ && Clock::now() < until) pause(0.01);
        const int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", server_.c_str());
        if (::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            forwarding_ = true;
            char buffer[65536];
            while (!stopping_) {
                pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
                if (::poll(fds, 2, 20) <= 0) continue;
                if (fds[0].revents) {
                    const ssize_t n = ::read(client, buffer, sizeof buffer);
                    if (n <= 0) {
                        clientClosed_ = true;
                        break;
                    }
                    if (::write(server, buffer, static_cast<size_t>(n)) != n) break;
                }
                if (fds[1].revents) {
                    const ssize_t n = ::read(server, buffer, sizeof buffer);
                    if (n <= 0 || ::write(client, buffer, static_cast<size_t>(n)) != n) break;
                }
            }
        }
        ::close(server);
        ::close(client);
    }

    double delay_;
    std::string server_;
    std::string path_;
    std::string display_;
    int listener_ = -1;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> forwarding_{false};
    std::atomic<bool> clientClosed_{false};
    std::thread thread_;
};

TEST_F(XInput2VirtualScreenEventTapTest, AnInstallationThatCompletesAfterStartGaveUpIsRemovedAtOnce) {
    DelayedXProxy proxy(xvfb->display(), 3.0);
    ASSERT_FALSE(proxy.display().empty());
    {
        ScopedEnvironment slowServer("DISPLAY", proxy.display().c_str());
        tap = makeTap();
        const auto started = Clock::now();
        EXPECT_FALSE(tap->start());
        EXPECT_GE(std::chrono::duration<double>(Clock::now() - started).count(), 1.9);
        // Gone while its thread still waits for the server.
        tap.reset();
    }
    ASSERT_TRUE(waitFor([&] { return proxy.forwarding(); }, 5));
    ASSERT_TRUE(waitFor([&] { return proxy.clientClosed(); }, 5));
    moveTo(50, 60);
    pause(0.2);
    EXPECT_EQ(eventCount(), 0u);
    std::lock_guard guard(mutex);
    EXPECT_TRUE(notices.empty());
}

}  // namespace
}  // namespace kavro::test
