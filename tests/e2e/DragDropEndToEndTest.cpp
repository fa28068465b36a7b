// Files dragged between the desktops and the remote picture, as a person drags
// them: two real kavro processes with their windows on two Xvfb screens in two
// network namespaces, connected with a click. A small drag source program
// (a window that starts a file drag) stands in for the file manager; the
// pointer is moved with XTest (xdotool). Files dropped on the controller's
// remote picture land in the controlled user's desktop folder; files dragged
// on the controlled screen (by the controller's injected mouse) and released
// outside the remote picture land in the controller's. Both are compared by
// SHA-256 with sha256sum. With the virtual screen on, files dragged from this
// desktop across its right edge and released on the peer's screen arrive
// there too, and files dragged on the peer's screen and carried back across
// that edge arrive here, under the drag-copy cursor (as XFixes reports the
// cursor) until they are released.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <thread>

#include "WindowedPeersTest.h"
#include "XTestKeys.h"
#include "base/ProcessRunner.h"
#include "support/TemporaryDirectory.h"
#include "support/x11/RootPainter.h"
#include "support/x11/XvfbDesk.h"
#include "support/x11/XvfbDisplay.h"
#include "ui/ScreenGrab.h"

namespace kavro::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const std::string dragSourcePath = KAVRO_DRAG_SOURCE;

void writeRandomFile(const std::string& path, size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string content(size, '\0');
    for (auto& byte : content) byte = static_cast<char>(random());
    FILE* out = std::fopen(path.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(std::fwrite(content.data(), 1, content.size(), out), content.size());
    std::fclose(out);
}

bool fileArrived(const std::string& path, const std::string& digest, double timeoutSeconds) {
    const auto deadline = Clock::now() + std::chrono::duration<double>(timeoutSeconds);
    while (Clock::now() < deadline) {
        if (fs::exists(path) && fileDigest(path) == digest) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

class DragDropEndToEndTest : public WindowedPeersTest {
  protected:
    void SetUp() override {
        WindowedPeersTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        if (!runProcess({"sh", "-c", "command -v sha256sum"}).succeeded())
            GTEST_SKIP() << "sha256sum is missing";
        writeRandomFile(source.file("report one.bin"), 300000, 1);
        writeRandomFile(source.file("two.dat"), 70001, 2);
        digests = {fileDigest(source.file("report one.bin")), fileDigest(source.file("two.dat"))};
        const std::string name = testing::UnitTest::GetInstance()->current_test_info()->name();
        if (name.find("VirtualScreen") != std::string::npos) {
            ASSERT_NO_FATAL_FAILURE(setVirtualScreenRight());
        }
        controlled = startWithHome(links->peerName(), *controlledScreen, controlledHome);
        controller = startWithHome(links->localName(), *controllerScreen, controllerHome);
        ASSERT_TRUE(controlled->started() && controller->started());
        ASSERT_GT(kavroPID(*controlled), 0);
        ASSERT_GT(kavroPID(*controller), 0);
        ASSERT_NO_FATAL_FAILURE(connectWithAClick(*controller, *controlled, window));
        ASSERT_TRUE(window);
        ASSERT_TRUE(logged(*controller, "DRAG", "session start generation=", stepSeconds));
        ASSERT_TRUE(logged(*controlled, "DRAG", "session start generation=", stepSeconds));
    }
    void TearDown() override {
        if (dragSource) dragSource->finish(2);
        endPeers(controller, controlled);
        if (HasFailure() && dragSource)
            std::printf("--- drag source:\n%s\n", dragSource->transcript().c_str());
    }

    // The drag source window on a screen, offering the two source files.
    void openDragSource(const XvfbDisplay& screen, int x, int y, int width, int height) {
        dragSource = std::make_unique<ChildProcess>(
            std::vector<std::string>{dragSourcePath, std::to_string(x), std::to_string(y),
                                     std::to_string(width), std::to_string(height),
                                     source.file("report one.bin"), source.file("two.dat")},
            std::vector<std::string>{"DISPLAY=" + screen.display(), "QT_QPA_PLATFORM=xcb",
                                     "PATH=/usr/bin:/bin"});
        ASSERT_TRUE(dragSource->waitFor("ready", stepSeconds));
    }
    // The remote picture and the virtual screen take the mouse once the input channel is up.
    void waitForInput() { ASSERT_TRUE(logged(*controller, "INPUT][TCP", "ready generation=", stepSeconds)); }
    // Moves the pointer with XTest in small steps (a person's hand), from where it is to `to`.
    void moveTo(const std::string& display, std::pair<int, int> from, std::pair<int, int> to,
                int steps = 40) {
        for (int i = 1; i <= steps; ++i) {
            ASSERT_TRUE(fakeMotion(display, from.first + (to.first - from.first) * i / steps,
                                   from.second + (to.second - from.second) * i / steps));
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
    }
    // A left-button drag: press at `from`, move to `to`, release unless told otherwise.
    void drag(const std::string& display, std::pair<int, int> from, std::pair<int, int> to,
              bool release = true) {
        ASSERT_TRUE(fakeMotion(display, from.first, from.second));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ASSERT_TRUE(fakeButton(display, 1, true));
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        ASSERT_NO_FATAL_FAILURE(moveTo(display, from, to));
        if (release) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            ASSERT_TRUE(fakeButton(display, 1, false));
        }
    }

    // The side is chosen in the tray's menu; here it goes into the controller's settings before it starts.
    void setVirtualScreenRight() {
        std::filesystem::create_directories(controllerHome.file(".config/Kavro"));
        FILE* out = std::fopen(controllerHome.file(".config/Kavro/defaults.json").c_str(), "w");
        ASSERT_NE(out, nullptr);
        std::fputs("{\"kavro.virtualScreen.direction\":\"right\"}", out);
        std::fclose(out);
    }

    TemporaryDirectory source, controllerHome, controlledHome;
    std::vector<std::string> digests;
    std::unique_ptr<ChildProcess> controller, controlled, dragSource;
    std::optional<WindowGeometry> window;
};

TEST_F(DragDropEndToEndTest, FilesDroppedOnTheRemotePictureArriveOnThePeer) {
    // The drag source in the controller screen's top left corner, above the window.
    ASSERT_NO_FATAL_FAILURE(openDragSource(*controllerScreen, 0, 0, 120, 120));
    const size_t controllerFrom = mark(*controller);
    // The lower right quadrant of the picture, clear of the cards in the window's upper half.
    const std::pair<int, int> picture = {window->x + window->width * 7 / 8,
                                         window->y + window->height * 7 / 8};
    ASSERT_NO_FATAL_FAILURE(drag(controllerScreen->display(), {60, 60}, picture));
    ASSERT_TRUE(dragSource->waitFor("drag finished", stepSeconds));
    ASSERT_TRUE(logged(*controller, "DRAG][LOCAL_DROP",
                       "prepare count=2 first=" + source.file("report one.bin"), stepSeconds,
                       controllerFrom));
    ASSERT_TRUE(
        logged(*controller, "DRAG][LOCAL_DROP", "HTTP begin sent transfer=", stepSeconds, controllerFrom));
    const std::string desktop = controlledHome.file("Desktop");
    EXPECT_TRUE(fileArrived(desktop + "/report one.bin", digests[0], stepSeconds));
    EXPECT_TRUE(fileArrived(desktop + "/two.dat", digests[1], stepSeconds));
}

TEST_F(DragDropEndToEndTest, FilesDraggedOutOfTheRemotePictureArriveHere) {
    // The drag source fills the controlled screen's left half; the controller's user presses on it in the
    // remote picture, drags a little on the peer's screen, then out of the window onto this desktop.
    ASSERT_NO_FATAL_FAILURE(waitForInput());
    ASSERT_NO_FATAL_FAILURE(openDragSource(*controlledScreen, 0, 0, xvfbWidth / 2, xvfbHeight));
    const size_t controllerFrom = mark(*controller), controlledFrom = mark(*controlled);
    // The lower left quadrant of the picture (below the cards), which shows the drag source.
    const std::pair<int, int> press = {window->x + window->width / 8, window->y + window->height * 9 / 10};
    const std::pair<int, int> onPeer = {press.first + 100, press.second - 10};
    ASSERT_NO_FATAL_FAILURE(drag(controllerScreen->display(), press, onPeer, false));
    ASSERT_TRUE(dragSource->waitFor("drag started", stepSeconds));
    ASSERT_TRUE(
        logged(*controlled, "DRAG][SOURCE_MON", "published drag=7200001", stepSeconds, controlledFrom));
    ASSERT_TRUE(logged(*controller, "DRAG][REMOTE", "metadata id=7200001", stepSeconds, controllerFrom));
    // Out of the window to its left, onto this desktop, and released there.
    ASSERT_GT(window->x, 200) << "the window leaves no desktop beside it";
    ASSERT_NO_FATAL_FAILURE(
        moveTo(controllerScreen->display(), onPeer, {window->x - 150, onPeer.second}, 20));
    ASSERT_TRUE(logged(*controller, "DRAG][ARM", "id=7200001", stepSeconds, controllerFrom));
    ASSERT_TRUE(fakeButton(controllerScreen->display(), 1, false));
    ASSERT_TRUE(logged(*controller, "DRAG][DROP", "trigger id=7200001", stepSeconds, controllerFrom));
    // The peer's drag was ended by the terminal release and did not drop anything there.
    EXPECT_TRUE(dragSource->waitFor("drag finished", stepSeconds));
    const std::string desktop = controllerHome.file("Desktop");
    EXPECT_TRUE(fileArrived(desktop + "/report one.bin", digests[0], stepSeconds));
    EXPECT_TRUE(fileArrived(desktop + "/two.dat", digests[1], stepSeconds));
    EXPECT_FALSE(fs::exists(controlledHome.file("Desktop/report one.bin")));
}

// The virtual screen's input hold is a grab: the main window loses the focus to it, and the drag
// source's ungrab lets crossing events reach the window before the hold is in place.
TEST_F(DragDropEndToEndTest, FilesDraggedAcrossTheVirtualScreenEdgeArriveOnThePeer) {
    // The virtual screen is on the right (set up before the start): the pointer goes on to the peer there.
    ASSERT_NO_FATAL_FAILURE(waitForInput());
    ASSERT_NO_FATAL_FAILURE(openDragSource(*controllerScreen, 0, 0, 120, 120));
    const size_t controllerFrom = mark(*controller);
    const std::string display = controllerScreen->display();
    // Pick the files up, carry them right across the desktop to its edge and on.
    ASSERT_NO_FATAL_FAILURE(drag(display, {60, 60}, {xvfbWidth - 1, 300}, false));
    ASSERT_TRUE(logged(*controller, "DRAG][SOURCE_MON", "capture-window file list seq=", stepSeconds,
                       controllerFrom));
    // Pushing on against the edge, as a mouse reports it: by how far it moved.
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(fakeRelativeMotion(display, 6, 0));
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ASSERT_TRUE(logged(*controller, "DRAG][VSCREEN", "entered seq=", stepSeconds, controllerFrom));
    // A little further on the peer's screen, then released there.
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(fakeRelativeMotion(display, 4, 2));
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ASSERT_TRUE(fakeButton(display, 1, false));
    ASSERT_TRUE(logged(*controller, "DRAG][VSCREEN", "HTTP begin sent seq=", stepSeconds, controllerFrom));
    const std::string desktop = controlledHome.file("Desktop");
    EXPECT_TRUE(fileArrived(desktop + "/report one.bin", digests[0], stepSeconds));
    EXPECT_TRUE(fileArrived(desktop + "/two.dat", digests[1], stepSeconds));
}

// The peer's drag is taken over at the return edge with the button still down: the cursor here is the
// drag-copy one until the release, which drops the files here.
TEST_F(DragDropEndToEndTest, FilesDraggedOnThePeerAndCarriedBackAcrossTheVirtualScreenEdgeArriveHere) {
    ASSERT_NO_FATAL_FAILURE(waitForInput());
    // The drag source fills the peer's left half, where the pointer arrives from this screen's right edge.
    ASSERT_NO_FATAL_FAILURE(openDragSource(*controlledScreen, 0, 0, xvfbWidth / 2, xvfbHeight));
    const size_t controllerFrom = mark(*controller), controlledFrom = mark(*controlled);
    const std::string display = controllerScreen->display();
    ASSERT_TRUE(fakeMotion(display, xvfbWidth - 1, 300));
    const auto before = cursorImage(display);
    ASSERT_FALSE(before.empty()) << "XFixes reports no cursor";
    const auto push = [&](int dx, int steps) {
        for (int i = 0; i < steps; ++i) {
            ASSERT_TRUE(fakeRelativeMotion(display, dx, 0));
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
    };
    ASSERT_NO_FATAL_FAILURE(push(6, 20));
    ASSERT_TRUE(logged(*controller, "VSCREEN][ENTER", "main applied remote=", stepSeconds, controllerFrom));
    // On the drag source, pressed and dragged to the right: the peer's drag starts and is announced here
    // (the peer publishes only drags its own injector's events made).
    ASSERT_NO_FATAL_FAILURE(push(4, 15));
    ASSERT_TRUE(fakeButton(display, 1, true));
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    ASSERT_NO_FATAL_FAILURE(push(5, 24));
    ASSERT_TRUE(dragSource->waitFor("drag started", stepSeconds));
    ASSERT_TRUE(
        logged(*controlled, "DRAG][SOURCE_MON", "published drag=7200001", stepSeconds, controlledFrom));
    ASSERT_TRUE(logged(*controller, "DRAG][REMOTE", "metadata id=7200001", stepSeconds, controllerFrom));
    // Back across the edge with the button held (a local pixel moves the remote pointer further).
    ASSERT_NO_FATAL_FAILURE(push(-6, 100));
    ASSERT_TRUE(logged(*controller, "VSCREEN][REMOTE_DRAG", "takeover armed", stepSeconds, controllerFrom));
    ASSERT_TRUE(logged(*controller, "DRAG][ARM", "id=7200001", stepSeconds, controllerFrom));
    ASSERT_TRUE(logged(*controller, "VSCREEN][CURSOR", "mac remote-file cursor=dragCopy", stepSeconds,
                       controllerFrom));
    std::vector<unsigned long> copy;
    ASSERT_TRUE(waitFor(
        [&] {
            copy = cursorImage(display);
            return !copy.empty() && copy != before;
        },
        stepSeconds, 0.05))
        << "the cursor kept its shape";
    saveScreen(display, "e2e-return-drag-copy-cursor");
    ASSERT_TRUE(fakeButton(display, 1, false));
    ASSERT_TRUE(logged(*controller, "DRAG][DROP", "trigger id=7200001", stepSeconds, controllerFrom));
    ASSERT_TRUE(waitFor([&] { return cursorImage(display) != copy; }, stepSeconds, 0.05))
        << "the copy cursor stayed";
    const std::string desktop = controllerHome.file("Desktop");
    EXPECT_TRUE(fileArrived(desktop + "/report one.bin", digests[0], stepSeconds));
    EXPECT_TRUE(fileArrived(desktop + "/two.dat", digests[1], stepSeconds));
    EXPECT_TRUE(dragSource->waitFor("drag finished", stepSeconds));
    EXPECT_FALSE(fs::exists(controlledHome.file("Desktop/report one.bin")));
}

}  // namespace
}  // namespace kavro::test
