// The virtual screen, as a person uses it: the controller's X screen is two
// monitors side by side (its window opens on the left one) and the peer is
// placed beyond the right one. After one click on Connect, pushing the pointer
// against the right monitor's outer edge moves it onto the peer: the cursor
// goes (read from the server's frame buffer, cursor drawn in), the pointer is
// held, records with the mapped remote positions reach the peer's input port
// and typed keys reach the peer and not the focused local window. Pushing back
// across the peer's facing edge, or Escape, returns the pointer and frees the
// keyboard.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "WindowedPeersTest.h"
#include "support/TemporaryDirectory.h"
#include "support/net/InputRecordServer.h"
#include "support/x11/XvfbDesk.h"

namespace kavro::test {
namespace {

class VirtualScreenEndToEndTest : public WindowedPeersTest {
  protected:
    XvfbDisplay::Options controllerScreenOptions() override {
        XvfbDisplay::Options options{2 * xvfbWidth, xvfbHeight};
        options.frameBufferDirectory = frameBufferFolder.path();
        return options;
    }
    void SetUp() override {
        WindowedPeersTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        const std::string display = controllerScreen->display();
        ASSERT_TRUE(defineDeskMonitor({"L", 0, 0, xvfbWidth, xvfbHeight}, true, display));
        ASSERT_TRUE(defineDeskMonitor({"R", xvfbWidth, 0, xvfbWidth, xvfbHeight}, false, display));
        hands = std::make_unique<DeskHands>(display);
        ASSERT_TRUE(hands->isOpen());
        hands->paintRootAndShowCursor();
        frameBuffer = std::make_unique<FrameBuffer>(frameBufferFolder.file("Xvfb_screen0"));
        // The side chosen earlier, as the menu stores it.
        controllerHome.write(".config/Kavro/defaults.json", R"({"kavro.virtualScreen.direction":"right"})");
    }
    void TearDown() override { hands.reset(); }

    TemporaryDirectory frameBufferFolder;
    TemporaryDirectory controllerHome;
    std::unique_ptr<DeskHands> hands;
    std::unique_ptr<FrameBuffer> frameBuffer;
};

TEST_F(VirtualScreenEndToEndTest, PushingPastTheOuterEdgeDrivesThePeerUntilThePointerComesBack) {
    InputRecordServer server(*links, NetworkNamespacePair::peerAddress, 5000, InputRecordServer::Way::tap);
    ASSERT_TRUE(server.waitListening());
    auto controlled = startKavro(links->peerName(), *controlledScreen);
    auto controller = startKavro(links->localName(), *controllerScreen, {"HOME=" + controllerHome.path()});
    ASSERT_TRUE(controlled->started() && controller->started());
    std::optional<WindowGeometry> window;
    connectWithAClick(*controller, *controlled, window);
    ASSERT_TRUE(window);
    ASSERT_LE(window->x + window->width, xvfbWidth) << "the window is not on the left monitor";
    ASSERT_TRUE(server.waitForRecords(1)) << controller->transcript();  // the hello
    ASSERT_TRUE(
        controller->waitFor("global event tap started edge=3 drag_edge=32 exit_pressure=48", stepSeconds))
        << controller->transcript();

    // On the right monitor an editor has the keyboard; the cursor is on screen.
    ASSERT_TRUE(hands->openFocusedWindow(xvfbWidth + 40, 40, 120, 80));
    const Point resting{1600, 500};
    hands->moveTo(resting);
    hands->type(38);
    ASSERT_TRUE(waitFor([&] { return hands->localKeyPresses() == 1; }));
    ASSERT_TRUE(waitFor([&] { return frameBuffer->cursorPixelsNear(resting.x, resting.y) > 20; }));
    ASSERT_TRUE(server.waitQuiet());
    size_t baseline = server.records().size();
    const auto after = [&] {
        auto records = server.records();
        records.erase(records.begin(), records.begin() + static_cast<std::ptrdiff_t>(baseline));
        return records;
    };
    const auto arrived = [&](const std::vector<InputPacket>& expected) {
        waitFor([&] { return after().size() >= expected.size(); }, stepSeconds);
        server.waitQuiet(0.2);  // anything sent beyond the expected records shows too
        return after();
    };
    const size_t from = mark(*controller);

    // The outer edge of the right monitor, a quarter down: the peer's pointer appears one pixel
    // inside its left edge, a quarter down its 1280 x 720 desktop, after the modifier state.
    hands->moveTo({2 * xvfbWidth - 1, 180});
    std::vector<InputPacket> expected = {{5, 0, 0, 3, 8}, {1, 1, 179, 0, 0}};
    ASSERT_EQ(arrived(expected), expected) << controller->transcript();
    ASSERT_TRUE(controller->waitFor("main applied remote=1,179", stepSeconds, from))
        << controller->transcript();
    // Held at the centre of its monitor, the cursor gone from the screen.
    const Point held{xvfbWidth + xvfbWidth / 2, xvfbHeight / 2};
    ASSERT_TRUE(waitFor([&] { return hands->pointer() == held; }));
    ASSERT_TRUE(waitFor([&] { return frameBuffer->cursorPixelsNear(held.x, held.y) == 0; }));
    EXPECT_EQ(frameBuffer->cursorPixelsNear(resting.x, resting.y), 0);
    EXPECT_FALSE(hands->keyboardIsFree());

    // The mouse moves the peer's pointer (1.75 remote pixels a pixel: the smallest factor); the
    // local pointer stays where it waits. A typed key reaches the peer, not the editor.
    pause(0.25);
    hands->moveBy(10, 5);
    expected.push_back({1, 18, 188, 0, 0});
    ASSERT_EQ(arrived(expected), expected) << controller->transcript();
    ASSERT_TRUE(waitFor([&] { return hands->pointer() == held; }));
    hands->type(38);
    expected.push_back({4, 0x1E, 0, 0x41, 1});
    expected.push_back({4, 0x1E, 0, 0x41, 0});
    ASSERT_EQ(arrived(expected), expected) << controller->transcript();
    EXPECT_EQ(hands->localKeyPresses(), 0);

    // 70 remote pixels away from the facing edge arms the return; a push of 105 back across it
    // ends the stay: the peer's keys are released (the lock state is sent again), and the pointer
    // comes back 32 inside the right edge, level with the peer's pointer.
    hands->moveBy(40, 0);
    expected.push_back({1, 88, 188, 0, 0});
    ASSERT_EQ(arrived(expected), expected) << controller->transcript();
    hands->moveBy(-60, 0);
    ASSERT_TRUE(controller->waitFor("main applied reason=pointer crossed return edge", stepSeconds, from))
        << controller->transcript();
    expected.push_back({5, 0, 0, 3, 8});
    ASSERT_TRUE(waitFor([&] { return hands->keyboardIsFree(); }));
    const Point back = hands->pointer();
    EXPECT_NEAR(back.x, 2 * xvfbWidth - 32, 1.0);
    EXPECT_NEAR(back.y, 188, 1.0);
    ASSERT_TRUE(waitFor([&] { return frameBuffer->cursorPixelsNear(back.x, back.y) > 20; }));
    hands->type(38);
    ASSERT_TRUE(waitFor([&] { return hands->localKeyPresses() == 1; }));

    // Once more onto the peer, lower down; Escape brings the pointer back and is not sent.
    server.waitQuiet(0.3);
    EXPECT_EQ(after(), expected) << "something went to the peer after the return";
    baseline = server.records().size();
    hands->moveTo({2 * xvfbWidth - 1, 600});
    expected = {{5, 0, 0, 3, 8}, {1, 1, 599, 0, 0}};
    ASSERT_EQ(arrived(expected), expected) << controller->transcript();
    ASSERT_TRUE(waitFor([&] { return !hands->keyboardIsFree(); }));
    hands->type(9);
    ASSERT_TRUE(controller->waitFor("main applied reason=escape", stepSeconds, from))
        << controller->transcript();
    ASSERT_TRUE(waitFor([&] { return hands->keyboardIsFree(); }));
    expected.push_back({5, 0, 0, 3, 8});
    server.waitQuiet(0.3);
    EXPECT_EQ(after(), expected) << controller->transcript();
    saveScreen(controllerScreen->display(), "e2e-virtual-screen-returned");
}

}  // namespace
}  // namespace kavro::test
