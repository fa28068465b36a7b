#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "input/CaptureFakes.h"
#include "input/InputSessionFixture.h"
#include "input/RemoteInputCaptureView.h"
#include "support/LogCapture.h"

namespace kavro::test {
namespace {

using platform::InputCaptureKeyEvent;
using platform::InputCapturePointerEvent;
using platform::InputCaptureWheelEvent;
using testing::ElementsAre;

InputPacket P(uint32_t type, int32_t x, int32_t y, int32_t data1, int32_t data2) {
    return {type, x, y, data1, data2};
}

InputCapturePointerEvent at(double x, double y, int buttonNumber = 0) {
    return {{x, y}, FakeCaptureSurface::screenPoint({x, y}), buttonNumber};
}

InputCaptureKeyEvent keyEvent(std::optional<uint16_t> keyCode, uint64_t flags = 0, bool repeat = false) {
    return {keyCode, repeat, flags};
}

// The picture fills the middle 400 × 200 points of the 400 × 300 view (letterbox
// bands of 50 points above and below); the remote desktop is 800 × 400. A point
// goes to the remote pixel whose area holds it: the centre (200, 150) to (400, 199).
VideoViewportSnapshot letterboxed() {
    VideoViewportSnapshot snapshot;
    snapshot.mode = VideoRenderMode::stretchFill;
    snapshot.sourceSize = {400, 200};
    snapshot.drawableSize = {400, 300};
    snapshot.destinationRect = {0, 50, 400, 200};
    snapshot.visibleSourceRect = {0, 0, 400, 200};
    return snapshot;
}

class RemoteInputCaptureViewTest : public InputSessionFixture {
  protected:
    void SetUp() override {
        InputSessionFixture::SetUp();
        start();
        connect();
        ASSERT_TRUE(controller->isRemoteInputActive());
        presenter->attach(renderer);
        view = RemoteInputCaptureView::create(controller, drag, presenter, pointer);
        view->attach(&surface);
        view->configure(true, {400, 200}, {800, 400});
    }
    void TearDown() override {
        view.reset();
        InputSessionFixture::TearDown();
    }
    std::vector<InputPacket> sent() { return client->take(); }
    // Over the picture, capturing, nothing queued.
    void enter() {
        view->mouseMoved(at(200, 150));
        ASSERT_TRUE(view->isRemoteContentActive());
        sent();
    }

    std::shared_ptr<VideoFramePresenter> presenter = VideoFramePresenter::create();
    std::shared_ptr<FixedViewportRenderer> renderer = std::make_shared<FixedViewportRenderer>(letterboxed());
    std::shared_ptr<RecordingDragGestures> drag = std::make_shared<RecordingDragGestures>();
    std::shared_ptr<FakeGlobalPointer> pointer = std::make_shared<FakeGlobalPointer>();
    FakeCaptureSurface surface;
    std::shared_ptr<RemoteInputCaptureView> view;
};

TEST_F(RemoteInputCaptureViewTest, EnteringThePictureCapturesAndSendsTheModifierState) {
    surface.modifierFlags = 0x10000;  // Caps Lock on
    view->mouseMoved(at(200, 150));
    EXPECT_TRUE(view->isRemoteContentActive());
    EXPECT_EQ(surface.firstResponderRequests, 1);
    EXPECT_THAT(sent(), ElementsAre(P(5, 0, 0, 3, 16 + 8), P(1, 400, 199, 0, 0)));
    view->mouseMoved(at(100, 200));
    view->mouseMoved(at(100.1, 200));
    EXPECT_THAT(sent(), ElementsAre(P(1, 200, 99, 0, 0)));
}

TEST_F(RemoteInputCaptureViewTest, WheelStepsInNotchesOf120) {
    enter();
    struct Step {
        double delta;
        bool precise;
        std::optional<int32_t> sent;
        double remainder;
    };
    const std::vector<Step> steps = {
        {4, true, std::nullopt, 4}, {4, true, std::nullopt, 8},     {4, true, 120, 2},
        {-25, true, -240, -3},      {0.4, false, std::nullopt, -3}, {2.5, false, 360, -3},
        {20, false, 960, -3},       {-0.5, false, -120, -3},        {-200, true, -960, -3},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(std::to_string(s.delta) + (s.precise ? " points" : " lines"));
        InputCaptureWheelEvent wheel{
            {200, 150}, FakeCaptureSurface::screenPoint({200, 150}), s.delta, s.precise};
        EXPECT_TRUE(view->scrollWheel(wheel));  // consumed even when nothing is sent
        if (s.sent) {
            EXPECT_THAT(sent(), ElementsAre(P(3, 400, 199, *s.sent, 0)));
        } else {
            EXPECT_TRUE(sent().empty());
        }
        EXPECT_DOUBLE_EQ(view->preciseWheelRemainder(), s.remainder);
    }
    // Over the letterbox the wheel leaves the remote content and goes to the window.
    EXPECT_FALSE(view->scrollWheel({{200, 20}, FakeCaptureSurface::screenPoint({200, 20}), 1, false}));
    EXPECT_FALSE(view->isRemoteContentActive());
    EXPECT_DOUBLE_EQ(view->preciseWheelRemainder(), 0);
}

TEST_F(RemoteInputCaptureViewTest, TheLetterboxLeavesWithoutAButtonAndClampsADrag) {
    LogCapture log(true);
    enter();
    // No button: the letterbox is outside the picture.
    view->mouseMoved(at(100, 20));
    EXPECT_FALSE(view->isRemoteContentActive());
    EXPECT_THAT(sent(), ElementsAre(P(5, 0, 0, 3, 8)));

    // A left press on the picture, dragged over both letterbox bands and back.
    pointer->buttons = platform::GlobalPointer::leftButton;
    EXPECT_TRUE(view->mouseDown(at(100, 200)));
    EXPECT_TRUE(view->isLeftButtonGestureActive());
    EXPECT_THAT(sent(), ElementsAre(P(5, 0, 0, 3, 8), P(1, 200, 99, 0, 0), P(2, 0, 0, 0, 1)));
    view->mouseDragged(at(100, 20));
    view->mouseDragged(at(300, 280));
    EXPECT_TRUE(view->isLeftDragLetterboxClamped());
    EXPECT_THAT(sent(), ElementsAre(P(1, 600, 0, 0, 0)));  // the second move replaced the first
    view->mouseDragged(at(200, 150));
    EXPECT_FALSE(view->isLeftDragLetterboxClamped());
    EXPECT_THAT(sent(), ElementsAre(P(1, 400, 199, 0, 0)));
    pointer->buttons = 0;
    EXPECT_TRUE(view->mouseUp(at(200, 150)));
    EXPECT_THAT(sent(), ElementsAre(P(1, 400, 199, 0, 0), P(2, 0, 0, 0, 0)));
    EXPECT_THAT(log.messages("INPUT][DRAG"), ElementsAre("surface clamp begin", "surface clamp end"));
    EXPECT_THAT(log.messages("DRAG][MOUSE_UP"),
                ElementsAre("source=view-mouse-up outside=0 takeover=0 point=1200,1150"));
}

TEST_F(RemoteInputCaptureViewTest, ModifierKeysPressAndReleaseOneByOne) {
    enter();
    EXPECT_TRUE(view->keyDown(keyEvent(58, 0x80000)));        // Option (Alt)
    EXPECT_TRUE(view->keyDown(keyEvent(61, 0x80000)));        // Right Option while Option is held
    EXPECT_TRUE(view->keyDown(keyEvent(61, 0x80000, true)));  // a repeat changes nothing
    EXPECT_TRUE(view->keyUp(keyEvent(58, 0)));
    EXPECT_THAT(view->modifierKeyCodesDown(), ElementsAre(61));
    EXPECT_TRUE(view->keyUp(keyEvent(61, 0)));
    EXPECT_THAT(sent(), ElementsAre(P(4, 0x38, 0, 0xA4, 1), P(4, 0x38, 0, 0xA5, 3), P(4, 0x38, 0, 0xA4, 0),
                                    P(4, 0x38, 0, 0xA5, 2)));
    // Caps Lock: a key-state sync on the press, nothing on the release.
    EXPECT_TRUE(view->keyDown(keyEvent(57, 0x10000)));
    EXPECT_TRUE(view->keyUp(keyEvent(57, 0x10000)));
    EXPECT_THAT(sent(), ElementsAre(P(5, 0, 0, 3, 16 + 8)));
    // Command+C reaches the peer as the Windows key and C.
    EXPECT_TRUE(view->claimsKeyEquivalent(keyEvent(8, 0x110000)));
    EXPECT_TRUE(view->keyDown(keyEvent(55, 0x110000)));
    EXPECT_TRUE(view->keyDown(keyEvent(8, 0x110000)));
    EXPECT_THAT(sent(), ElementsAre(P(4, 0x5B, 0, 0x5B, 3), P(4, 0x2E, 0, 0x43, 1)));
    EXPECT_TRUE(controller->hotPath()->snapshot().modifierState.capsLockOn);
}

TEST_F(RemoteInputCaptureViewTest, KeysThePeerNeverGets) {
    enter();
    struct Case {
        std::string name;
        InputCaptureKeyEvent event;
    };
    const std::vector<Case> cases = {
        {"Control+Alt+Shift+F11", keyEvent(103, 0xE0000)},
        {"Control+Alt+Shift+F10", keyEvent(109, 0xE0000)},
        {"Control+Alt+0", keyEvent(29, 0xC0000)},
        {"Control+Alt+Shift+0", keyEvent(29, 0xE0000)},
        {"fn", keyEvent(63)},
        {"volume up", keyEvent(72)},
        {"Kana", keyEvent(104)},
        {"no key code", keyEvent(std::nullopt)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(view->claimsKeyEquivalent(c.event));
        EXPECT_FALSE(view->keyDown(c.event));
        EXPECT_FALSE(view->keyUp(c.event));
    }
    EXPECT_TRUE(sent().empty());
    // F11 with Control alone is the peer's, and so are Control+Alt+F10/F11 should they ever arrive
    // (X switches the virtual terminal on them), and Control+Shift+F11.
    const std::vector<Case> peers = {
        {"Control+F11", keyEvent(103, 0x40000)},     {"Control+Alt+F11", keyEvent(103, 0xC0000)},
        {"Control+Alt+F10", keyEvent(109, 0xC0000)}, {"Control+Shift+F11", keyEvent(103, 0x60000)},
        {"Alt+Shift+F10", keyEvent(109, 0xA0000)},
    };
    for (const auto& c : peers) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(RemoteInputCaptureView::isReservedShortcut(c.event));
        EXPECT_TRUE(view->claimsKeyEquivalent(c.event));
    }
    EXPECT_TRUE(view->keyDown(keyEvent(103, 0x40000)));
    EXPECT_THAT(sent(), ElementsAre(P(4, 0x57, 0, 0x7A, 1)));
    // Outside the picture no key is taken.
    view->mouseMoved(at(100, 20));
    sent();
    EXPECT_FALSE(view->keyDown(keyEvent(0)));
    surface.keyWindow = false;
    view->mouseMoved(at(200, 150));
    EXPECT_FALSE(view->keyDown(keyEvent(0)));
    EXPECT_TRUE(sent().empty());
}

TEST_F(RemoteInputCaptureViewTest, EscapeCancelsTheDragGestureAndStillReachesThePeer) {
    enter();
    EXPECT_TRUE(view->keyDown(keyEvent(53)));
    EXPECT_THAT(drag->calls, ElementsAre("cancel reason=escape announce", "clear flags"));
    EXPECT_THAT(sent(), ElementsAre(P(4, 1, 0, 0x1B, 1)));
}

TEST_F(RemoteInputCaptureViewTest, KeypadClearTogglesTheViewsNumLock) {
    enter();
    EXPECT_TRUE(view->keyDown(keyEvent(71)));
    EXPECT_FALSE(view->isNumLockOn());
    EXPECT_TRUE(view->keyDown(keyEvent(71, 0, true)));  // a repeat does not toggle the view's state
    EXPECT_FALSE(view->isNumLockOn());
    EXPECT_TRUE(view->keyUp(keyEvent(71)));
    EXPECT_TRUE(view->keyDown(keyEvent(71)));
    EXPECT_TRUE(view->isNumLockOn());
    EXPECT_THAT(sent(),
                ElementsAre(P(4, 0x45, 0, 0x90, 1 + 2 + 4 + 16), P(4, 0x45, 0, 0x90, 1 + 2 + 4 + 16 + 8),
                            P(4, 0x45, 0, 0x90, 2 + 4 + 16), P(4, 0x45, 0, 0x90, 1 + 2 + 4 + 16 + 8)));
    EXPECT_TRUE(controller->hotPath()->snapshot().modifierState.numLockOn);
}

TEST_F(RemoteInputCaptureViewTest, DisablingFocusLossAndClosingReleaseEverything) {
    LogCapture log(true);
    struct Case {
        std::string reason;
        std::function<void(RemoteInputCaptureView&)> act;
    };
    const std::vector<Case> cases = {
        {"input disabled",
         [](RemoteInputCaptureView& v) {
             v.configure(false, {400, 200}, {800, 400});
         }},
        {"window lost focus", [](RemoteInputCaptureView& v) { v.windowDidResignKey(); }},
        {"window closing", [](RemoteInputCaptureView& v) { v.windowWillClose(); }},
        {"window detached", [](RemoteInputCaptureView& v) { v.movedToWindow(false); }},
        {"input view dismantled", [](RemoteInputCaptureView& v) { v.teardown(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        view->configure(true, {400, 200}, {800, 400});
        enter();
        view->keyDown(keyEvent(56, 0x20000));
        view->rightMouseDown(at(200, 150));
        view->scrollWheel({{200, 150}, FakeCaptureSurface::screenPoint({200, 150}), 5, true});
        sent();
        c.act(*view);
        EXPECT_FALSE(view->isRemoteContentActive());
        EXPECT_DOUBLE_EQ(view->preciseWheelRemainder(), 0);
        EXPECT_THAT(sent(), ElementsAre(P(2, 0, 0, 1, 0), P(4, 0x2A, 0, 0xA0, 0), P(5, 0, 0, 3, 8)));
        EXPECT_TRUE(log.contains("remote boundary leave reason=" + c.reason + " release_packets=3"));
    }
}

TEST_F(RemoteInputCaptureViewTest, ALeftDragOutOfTheWindowEndsWithTheTerminalReleaseAfterHalfASecond) {
    LogCapture log(true);
    enter();
    pointer->buttons = platform::GlobalPointer::leftButton;
    ASSERT_TRUE(view->mouseDown(at(100, 200)));
    EXPECT_THAT(drag->calls, ElementsAre("begin inRemoteView=1"));
    EXPECT_TRUE(view->isPolling());
    sent();
    // Out of the view with the button held: taken over, watched by the monitor and the poll.
    const Point outside{900, 900};
    pointer->pointerLocation = outside;
    view->mouseDragged({{-100, 400}, outside, 0});
    EXPECT_TRUE(view->isRemoteDragTakeoverActive());
    EXPECT_TRUE(view->hasGlobalLeftMouseUpMonitor());
    main->advance(0.1);  // the poll keeps watching while the button is held
    EXPECT_TRUE(view->isPolling());

    // Released out there: the global monitor sees it.
    pointer->releaseLeftButton();
    main->runPending();
    EXPECT_FALSE(view->isLeftButtonGestureActive());
    EXPECT_FALSE(view->hasGlobalLeftMouseUpMonitor());
    EXPECT_FALSE(view->isPolling());
    EXPECT_TRUE(view->isFallbackReleaseScheduled());
    // The view's own release event, if one comes, does not repeat anything.
    view->mouseUp({{-100, 400}, outside, 0});
    EXPECT_TRUE(sent().empty());
    main->advance(0.49);
    EXPECT_TRUE(sent().empty());
    main->advance(0.02);
    EXPECT_THAT(sent(),
                ElementsAre(P(4, 1, 0, 27, 1), P(4, 1, 0, 27, 0), P(1, 200, 99, 0, 0), P(2, 0, 0, 0, 0)));
    EXPECT_FALSE(view->isFallbackReleaseScheduled());
    EXPECT_THAT(drag->calls,
                ElementsAre("begin inRemoteView=1", "returned reason=mouse-left-capture-surface-during-drag",
                            "mouseUp inside=0"));
    EXPECT_THAT(log.messages("DRAG][TAKEOVER"),
                ElementsAre("begin reason=mouse-left-capture-surface-during-drag"));
    EXPECT_THAT(log.messages("DRAG][GLOBAL_UP"), ElementsAre("captured mouse-up outside=1 point=900,900"));
    EXPECT_THAT(log.messages("DRAG][FALLBACK_RELEASE"),
                ElementsAre("completed after metadata grace window repair_ok=1"));

    // Back on the picture: the same release is repeated before anything else.
    view->mouseMoved(at(200, 150));
    EXPECT_THAT(sent(), ElementsAre(P(4, 1, 0, 27, 1), P(4, 1, 0, 27, 0), P(1, 200, 99, 0, 0),
                                    P(2, 0, 0, 0, 0), P(5, 0, 0, 3, 8), P(1, 400, 199, 0, 0)));
}

TEST_F(RemoteInputCaptureViewTest, ReturningBeforeTheFallbackCancelsIt) {
    LogCapture log(true);
    enter();
    pointer->buttons = platform::GlobalPointer::leftButton;
    view->mouseDown(at(100, 200));
    view->mouseExited({{-1, 150}, {999, 1150}, 0});
    pointer->buttons = 0;
    view->mouseUp({{-1, 150}, {999, 1150}, 0});
    EXPECT_TRUE(view->isFallbackReleaseScheduled());
    main->advance(0.2);
    view->mouseMoved(at(200, 150));
    EXPECT_FALSE(view->isFallbackReleaseScheduled());
    main->advance(1);
    EXPECT_EQ(log.count("completed after metadata grace window"), 0u);
    EXPECT_THAT(log.messages("DRAG][FALLBACK_RELEASE"),
                ElementsAre("cancelled because pointer re-entered remote surface"));
    EXPECT_THAT(log.messages("DRAG][TAKEOVER"), ElementsAre("begin reason=pointer-left-capture-surface"));
}

TEST_F(RemoteInputCaptureViewTest, ThePollFindsAReleaseTheViewNeverGot) {
    enter();
    pointer->buttons = platform::GlobalPointer::leftButton;
    view->mouseDown(at(100, 200));
    sent();
    // Let go over the picture without a release event reaching the view.
    pointer->buttons = 0;
    pointer->pointerLocation = FakeCaptureSurface::screenPoint({300, 100});
    main->advance(0.03);
    EXPECT_FALSE(view->isLeftButtonGestureActive());
    EXPECT_THAT(sent(), ElementsAre(P(1, 600, 299, 0, 0), P(2, 0, 0, 0, 0)));
    // A late release event is not sent twice.
    EXPECT_TRUE(view->mouseUp(at(300, 100)));
    EXPECT_TRUE(sent().empty());
}

TEST_F(RemoteInputCaptureViewTest, TheDragCopyCursorOnlyForAnArmedRemoteDragOutsideTheView) {
    LogCapture log(true);
    drag->currentRole = SessionRole::controller;
    drag->armed = true;
    enter();
    pointer->buttons = platform::GlobalPointer::leftButton;
    view->mouseDown(at(100, 200));
    view->mouseDragged({{-100, 400}, {900, 900}, 0});
    EXPECT_TRUE(view->isRemoteFileDragCursorActive());
    view->mouseDragged(at(100, 200));
    EXPECT_FALSE(view->isRemoteFileDragCursorActive());
    // Set at every check while wanted, taken back once.
    EXPECT_THAT(surface.cursors,
                ElementsAre(platform::InputCaptureCursor::dragCopy, platform::InputCaptureCursor::dragCopy,
                            platform::InputCaptureCursor::arrow));
    EXPECT_THAT(log.messages("DRAG][CURSOR"),
                ElementsAre("mac remote-file cursor=dragCopy reason=remote-file-offer-armed",
                            "mac remote-file cursor=arrow reason=remote-file-cursor-not-needed"));
}

TEST_F(RemoteInputCaptureViewTest, LocalFileDragsCopyOnlyOverThePicture) {
    drag->currentRole = SessionRole::controller;
    enter();
    const platform::InputCaptureFileDrag overLetterbox{{"file:///tmp/a.txt"}, {200, 20}};
    const platform::InputCaptureFileDrag overPicture{{"file:///tmp/a.txt"}, {200, 150}};
    EXPECT_EQ(view->draggingEntered(overLetterbox), platform::InputCaptureDragOperation::none);
    EXPECT_FALSE(view->isRemoteContentActive());
    EXPECT_TRUE(view->isLocalFileDragActive());
    EXPECT_EQ(view->draggingUpdated(overPicture), platform::InputCaptureDragOperation::copy);
    EXPECT_EQ(view->draggingUpdated({{}, {200, 150}}), platform::InputCaptureDragOperation::none);
    EXPECT_TRUE(view->prepareForDragOperation(overPicture));
    EXPECT_TRUE(view->performDragOperation(overPicture));
    EXPECT_FALSE(view->isLocalFileDragActive());
    EXPECT_THAT(drag->calls, ElementsAre("cancel reason=local-files-drag-entered-remoteview announce",
                                         "clear flags", "hover active=1 inside=0", "hover active=1 inside=1",
                                         "hover active=1 inside=0", "dropped 1", "hover active=0 inside=0"));
}

}  // namespace
}  // namespace kavro::test
