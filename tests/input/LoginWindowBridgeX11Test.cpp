// The login-window bridge into a real X display that lets in only holders of
// its cookie: the bridge finds the server of the display and its authority
// file by itself, and an X client of that display (a focused window, as the
// greeter's password field would be) sees the keys it posts. The same display
// stands for the greeter of the login-window helper's injector: the pointer,
// buttons and wheel a peer sends to the input server reach a client there.
// gtest first: Xlib defines None and Bool as macros.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
// clang-format off
#include <X11/Xlib.h>
#include <X11/XKBlib.h>
#include <X11/Xutil.h>
// clang-format on

#include <sched.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <thread>

#include "base/FileSystem.h"
#include "base/UniqueFd.h"
#include "input/InputInjector.h"
#include "input/InputServerService.h"
#include "input/LoginWindowEventPoster.h"
#include "input/LoginWindowInputBridge.h"
#include "model/KeyboardModifierFlags.h"
#include "platform/linux/system/ProcfsProcessTable.h"
#include "platform/linux/x11/X11EventPoster.h"
#include "platform/linux/x11/XRandRDisplays.h"
#include "platform/linux/x11/XTestLoginWindowEvents.h"
#include "support/TemporaryDirectory.h"
#include "support/net/NetworkNamespace.h"
#include "support/net/PeerInputSender.h"
#include "support/x11/XInput2Listener.h"
#include "support/x11/XvfbDisplay.h"

namespace kavro::test {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;

// An authority file with one cookie for any display, as display managers write for their servers.
std::string authorityFile(const std::string& cookie) {
    std::string bytes = {'\xFF', '\xFF'};
    auto counted = [&](const std::string& text) {
        bytes.push_back(static_cast<char>(text.size() >> 8));
        bytes.push_back(static_cast<char>(text.size() & 0xFF));
        bytes += text;
    };
    counted("");
    counted("");
    counted("MIT-MAGIC-COOKIE-1");
    counted(cookie);
    return bytes;
}

// A focused window of the display that reports the text of every key it gets.
class KeyWatcher {
  public:
    explicit KeyWatcher(Display* display) : display_(display) {
        window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 10, 10, 200, 100, 0, 0, 0);
        XSelectInput(display_, window_, KeyPressMask | KeyReleaseMask | StructureNotifyMask);
        XMapWindow(display_, window_);
        XEvent event;
        do XNextEvent(display_, &event);
        while (event.type != MapNotify);
        XSetInputFocus(display_, window_, RevertToParent, CurrentTime);
        XSync(display_, False);
    }
    // The text of the presses seen until count key events came (or two seconds passed).
    std::string typed(size_t count) {
        std::string text;
        size_t seen = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (seen < count && std::chrono::steady_clock::now() < deadline) {
            if (!XPending(display_)) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                continue;
            }
            XEvent event;
            XNextEvent(display_, &event);
            if (event.type != KeyPress && event.type != KeyRelease) continue;
            seen += 1;
            if (event.type == KeyRelease) continue;
            char buffer[8] = {};
            KeySym symbol = 0;
            const int length = XLookupString(&event.xkey, buffer, sizeof buffer, &symbol, nullptr);
            text.append(buffer, static_cast<size_t>(length));
        }
        return text;
    }
    bool capsLockOn() {
        unsigned int state = 0;
        XkbGetIndicatorState(display_, XkbUseCoreKbd, &state);
        return state & 1;
    }

  private:
    Display* display_;
    Window window_ = 0;
};

class LoginWindowBridgeX11Test : public testing::Test {
  protected:
    void SetUp() override {
        writeFileAtomically(authorityPath, authorityFile("0123456789abcdef"), 0600);
        xvfb = std::make_unique<XvfbDisplay>(XvfbDisplay::Options{640, 480, 20, authorityPath});
        if (!xvfb->isRunning()) GTEST_SKIP() << "no X server for this test: " << xvfb->failure();
    }

    TemporaryDirectory folder;
    std::string authorityPath = folder.file("greeter.auth");
    std::unique_ptr<XvfbDisplay> xvfb;
};

TEST_F(LoginWindowBridgeX11Test, KeysPostedThroughTheBridgeReachAClientOfTheGreeterDisplay) {
    {
        // Without the cookie the display lets nobody in.
        ScopedEnvironment noAuthority("XAUTHORITY", "/nonexistent");
        EXPECT_EQ(XOpenDisplay(xvfb->display().c_str()), nullptr);
    }
    ScopedEnvironment authority("XAUTHORITY", authorityPath.c_str());
    Display* client = XOpenDisplay(xvfb->display().c_str());
    ASSERT_NE(client, nullptr);
    KeyWatcher watcher(client);

    std::string error;
    const auto found = platform::locateXServer(xvfb->display(), std::nullopt, error);
    ASSERT_TRUE(found) << error;
    EXPECT_EQ(found->authorityPath, authorityPath);

    const std::string display = xvfb->display();
    LoginWindowInputBridge bridge(std::make_shared<platform::XTestLoginWindowEvents>(
        [display](std::string& reason) { return platform::locateXServer(display, std::nullopt, reason); }));
    ASSERT_TRUE(bridge.openConnection()) << bridge.lastErrorText();
    EXPECT_THAT(bridge.lastErrorText(), HasSubstr("open success status=0x00000000 display=" + display +
                                                  " authority=" + authorityPath));

    // "Hi" with the left Shift key, as the injector hands the keys over.
    const uint32_t shift = static_cast<uint32_t>(modifierFlags::shift);
    EXPECT_TRUE(bridge.postKeyboardKeyCode(56, true, shift));
    EXPECT_TRUE(bridge.postKeyboardKeyCode(4, true, shift));
    EXPECT_TRUE(bridge.postKeyboardKeyCode(4, false, shift));
    EXPECT_TRUE(bridge.postKeyboardKeyCode(56, false, 0));
    EXPECT_TRUE(bridge.postKeyboardKeyCode(34, true, 0));
    EXPECT_TRUE(bridge.postKeyboardKeyCode(34, false, 0));
    EXPECT_EQ(watcher.typed(6), "Hi");
    // The text for the logs names no key (at the login window they are a password).
    EXPECT_EQ(bridge.lastErrorText(), "keyboard-key success status=0x00000000 display=" + display);

    // Caps Lock follows the flags word, whichever way the key went.
    const uint32_t caps = static_cast<uint32_t>(modifierFlags::capsLock);
    EXPECT_TRUE(bridge.postKeyboardKeyCode(57, true, caps));
    EXPECT_TRUE(bridge.postKeyboardKeyCode(57, true, caps));  // already on: nothing more
    EXPECT_TRUE(bridge.postKeyboardKeyCode(0, true, caps));
    EXPECT_TRUE(bridge.postKeyboardKeyCode(0, false, caps));
    EXPECT_EQ(watcher.typed(4), "A");
    EXPECT_TRUE(watcher.capsLockOn());
    EXPECT_TRUE(bridge.postKeyboardKeyCode(57, false, 0));
    EXPECT_TRUE(bridge.postKeyboardKeyCode(0, true, 0));
    EXPECT_TRUE(bridge.postKeyboardKeyCode(0, false, 0));
    EXPECT_EQ(watcher.typed(4), "a");
    EXPECT_FALSE(watcher.capsLockOn());

    // A key without an X counterpart is refused with the reason.
    EXPECT_FALSE(bridge.postKeyboardKeyCode(10, true, 0));
    EXPECT_THAT(bridge.lastErrorText(), HasSubstr("keyboard-key kIOReturnBadArgument status=0xe00002c2"));
    XCloseDisplay(client);
}

TEST_F(LoginWindowBridgeX11Test, WithoutTheGreetersAuthorityTheDisplayRefusesTheBridge) {
    const std::string display = xvfb->display();
    LoginWindowInputBridge bridge(std::make_shared<platform::XTestLoginWindowEvents>([display](std::string&) {
        return platform::GreeterDisplay{display, "", 0};
    }));
    EXPECT_FALSE(bridge.openConnection());
    EXPECT_THAT(bridge.lastErrorText(),
                HasSubstr("connect-greeter-display IOReturn status=0xe00002bc display=" + display));

    LoginWindowInputBridge nobody(std::make_shared<platform::XTestLoginWindowEvents>(
        [](std::string& reason) -> std::optional<platform::GreeterDisplay> {
            reason = "no active session on seat0";
            return std::nullopt;
        }));
    EXPECT_FALSE(nobody.postKeyboardKeyCode(0, true, 0));
    EXPECT_EQ(nobody.lastErrorText(),
              "locate-greeter-display IOReturn status=0xe00002f0 no active session on seat0");
}

// The bridge reaches the greeter's server through its path socket: a listener of the same name in
// the abstract namespace, which any account can bind where the server does not, gets nothing (with
// the connection, it would get the greeter's cookie).
TEST_F(LoginWindowBridgeX11Test, AnAbstractSocketOfTheDisplaysNameGetsNothing) {
    const std::string display = xvfb->display();
    std::thread([&] {
        // A network namespace of this thread's own, where the name is free to take.
        ASSERT_EQ(::unshare(CLONE_NEWNET), 0);
        const UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        const std::string name = "/tmp/.X11-unix/X" + display.substr(1);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path + 1, name.data(), name.size());
        ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address),
                         static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())),
                  0);
        ASSERT_EQ(::listen(listener.get(), 4), 0);
        // Whatever connects is counted and let go, so that a client that came here does not wait.
        std::atomic<int> accepted{0};
        std::atomic<bool> done{false};
        std::thread taker([&] {
            while (!done) {
                const int connection = ::accept(listener.get(), nullptr, nullptr);
                if (connection >= 0) {
                    ++accepted;
                    ::close(connection);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
        LoginWindowInputBridge bridge(
            std::make_shared<platform::XTestLoginWindowEvents>([display](std::string& reason) {
                return platform::locateXServer(display, std::nullopt, reason);
            }));
        EXPECT_TRUE(bridge.openConnection()) << bridge.lastErrorText();
        EXPECT_TRUE(bridge.postKeyboardKeyCode(4, true, 0));
        EXPECT_TRUE(bridge.postKeyboardKeyCode(4, false, 0));
        done = true;
        taker.join();
        EXPECT_EQ(accepted, 0);
    }).join();
}

// The login-window helper's injector with the greeter stand-in found as the helper finds a greeter's
// server; the records come from a client in the peer namespace to the real input server.
TEST_F(LoginWindowBridgeX11Test, PointerButtonsAndWheelFromThePeerReachAClientOfTheGreeterDisplay) {
    std::unique_ptr<NetworkNamespacePair> pair;
    KAVRO_ENTER_LOCAL_NAMESPACE(pair);
    // Whoever watches the greeter's display holds its cookie, as the greeter does.
    ScopedEnvironment authority("XAUTHORITY", authorityPath.c_str());
    XInput2Listener listener;
    ASSERT_TRUE(listener.isReady());

    const std::string display = xvfb->display();
    const auto locate = [display](std::string& reason) {
        return platform::locateXServer(display, std::nullopt, reason);
    };
    // The main display comes from this process's own display, the greeter's (640x480).
    auto desktop =
        std::make_shared<platform::X11EventPoster>(std::make_shared<platform::XRandRDisplayServices>());
    auto greeter =
        std::make_shared<LoginWindowEventPoster>(std::make_shared<platform::XTestLoginWindowEvents>(locate),
                                                 desktop, std::make_shared<platform::ProcfsProcessTable>());
    auto keys =
        std::make_shared<LoginWindowInputBridge>(std::make_shared<platform::XTestLoginWindowEvents>(locate));
    const SessionGeneration generation(5);
    auto injector = InputInjector::create(InputInjectionMode::loginWindow, nullptr, nullptr, {keys, greeter});
    injector->start(generation);
    InputServerService server;
    server.start(
        {NetworkNamespacePair::localAddress, NetworkNamespacePair::peerAddress, 5000, generation}, {},
        [injector](const InputPacket& packet, SessionGeneration of) { injector->enqueue(packet, of); },
        [injector](size_t records) { return injector->hasRoomFor(records); });

    PeerInputSender peer(*pair, 5000);
    ASSERT_TRUE(peer.isConnected());
    ASSERT_TRUE(peer.send({{100, 0x494E5031, 0, 1, 0}, {1, 100, 200, 0, 0}}));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (listener.pointer() != std::make_pair(100, 200) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(listener.pointer(), std::make_pair(100, 200));
    // A click where the pointer is, a wheel step up and two down; the last pixel is the screen's last.
    ASSERT_TRUE(peer.send(
        {{2, 0, 0, 0, 1}, {2, 0, 0, 0, 0}, {3, 0, 0, 120, 0}, {1, 639, 479, 0, 0}, {3, 0, 0, -240, 0}}));
    const auto seen = listener.collect(8, 30);
    std::vector<std::string> buttons;
    for (const auto& event : seen) {
        if (event.kind == XInput2Listener::Event::Kind::motion) continue;
        buttons.push_back(event.text());
        EXPECT_NE(event.source.find("XTEST"), std::string::npos) << event.source;
    }
    EXPECT_THAT(buttons,
                ElementsAre("button+1@100,200", "button-1@100,200", "button+4@100,200", "button-4@100,200",
                            "button+5@639,479", "button-5@639,479", "button+5@639,479", "button-5@639,479"));
    server.stop();
    injector->stop("session disconnect");
}

TEST(XAuthority, ParsesEntriesAndStopsAtATruncatedOne) {
    std::string bytes = authorityFile("cookie-one");
    bytes += std::string{'\x01', '\x00', '\x00', '\x04'} + "host" + std::string{'\x00', '\x01'} + "0" +
             std::string{'\x00', '\x12'} + "MIT-MAGIC-COOKIE-1" + std::string{'\x00', '\x03'} + "abc";
    bytes += std::string{'\x01', '\x00', '\x00', '\x09'} + "trunc";
    const auto entries = platform::parseXAuthority(bytes);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0], (platform::XAuthorityEntry{0xFFFF, "", "", "MIT-MAGIC-COOKIE-1", "cookie-one"}));
    EXPECT_EQ(entries[1], (platform::XAuthorityEntry{0x0100, "host", "0", "MIT-MAGIC-COOKIE-1", "abc"}));
}

}  // namespace
}  // namespace kavro::test
