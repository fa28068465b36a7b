// The virtual screen controller on fakes and virtual time: when the tap is
// armed, the side in the defaults and the snapshot, permissions and the retry
// loop, and what an entry, a stay and a return do to the controller input
// path (the records queued for the peer), the cursor, the status messages and
// drag and drop.
#include <gtest/gtest.h>

#include "input/CaptureFakes.h"
#include "input/InputSessionFixture.h"
#include "input/RemoteInputCaptureView.h"
#include "input/virtual_screen/VirtualScreenController.h"
#include "support/LogCapture.h"
#include "support/TemporaryDirectory.h"
#include "support/fakes/FakeCapturePlatform.h"
#include "support/fakes/FakePermissionProbes.h"
#include "support/fakes/FakeVirtualScreenEventTap.h"

namespace kavro::test {
namespace {

using S = VirtualScreenState;
using Type = platform::GlobalInputEventType;
using platform::GlobalInputEvent;

class RecordingDragHandover final : public VirtualScreenDragHandover {
  public:
    void handleVirtualScreenEntered(Point localPoint, Point remotePoint) override {
        calls.push_back("entered " + text(localPoint) + " " + text(remotePoint));
    }
    void handleVirtualScreenRemoteRelease(Point remotePoint, std::function<void(bool)> done) override {
        calls.push_back("release " + text(remotePoint));
        completion = std::move(done);
    }
    void handleVirtualScreenReturned(const std::string& reason) override {
        calls.push_back("returned " + reason);
    }

    static std::string text(Point p) {
        return std::to_string(static_cast<int>(p.x)) + "," + std::to_string(static_cast<int>(p.y));
    }
    std::vector<std::string> calls;
    std::function<void(bool)> completion;
};

InputPacket keyStateSync(uint32_t flags) {
    return InputHotPathSink::keyStateSyncRecord({flags});
}

class VirtualScreenControllerTest : public InputSessionFixture {
  protected:
    void SetUp() override {
        InputSessionFixture::SetUp();
        start();
        connect();
        store->mutate([](RuntimeSnapshot& s) {
            s.videoMetrics.desktopWidth = 1920;
            s.videoMetrics.desktopHeight = 1080;
        });
        displays->setSingleDisplay(1, 1440, 900);
        defaults.setString(VirtualScreenController::directionDefaultsKey, "left");
        client->take();
    }

    std::shared_ptr<VirtualScreenController> makeController() {
        VirtualScreenServices services{taps.factory(), globalPointer, displays, permissions, defaults, main};
        auto made = VirtualScreenController::create(store, controller, gestures, handover, bridge, services);
        main->runPending();
        return made;
    }
    void startController() {
        screen = makeController();
        screen->start();
        main->runPending();
    }
    std::shared_ptr<FakeVirtualScreenEventTap> tap() { return taps.last(); }
    bool deliver(GlobalInputEvent event) {
        const bool swallowed = tap()->deliver(event);
        main->runPending();
        return swallowed;
    }
    bool pointerAt(Point location, Type type = Type::mouseMoved) {
        GlobalInputEvent event;
        event.type = type;
        event.location = location;
        return deliver(event);
    }
    bool motion(int64_t dx, int64_t dy, Type type = Type::mouseMoved) {
        GlobalInputEvent event;
        event.type = type;
        event.deltaX = dx;
        event.deltaY = dy;
        return deliver(event);
    }
    bool event(Type type, std::optional<uint16_t> keyCode = std::nullopt) {
        GlobalInputEvent e;
        e.type = type;
        e.keyCode = keyCode;
        return deliver(e);
    }
    void setSession(SessionState session, SessionRole role, ChannelState channel, InputState input) {
        store->mutate([&](RuntimeSnapshot& s) {
            s.session = session;
            s.role = role;
            s.network.input = channel;
            s.input = input;
        });
        main->runPending();
    }
    std::vector<std::string> tapCallsSince(size_t from) {
        return {tap()->calls.begin() + static_cast<std::ptrdiff_t>(from), tap()->calls.end()};
    }

    LogCapture log{true};
    TemporaryDirectory folder;
    platform::UserDefaults defaults{folder.file("defaults.json")};
    FakeVirtualScreenEventTaps taps;
    std::shared_ptr<FakeGlobalPointer> globalPointer = std::make_shared<FakeGlobalPointer>();
    std::shared_ptr<FakeDisplayServices> displays = std::make_shared<FakeDisplayServices>();
    std::shared_ptr<FakePermissionProbes> permissions = std::make_shared<FakePermissionProbes>();
    std::shared_ptr<RecordingDragGestures> gestures = std::make_shared<RecordingDragGestures>();
    std::shared_ptr<RecordingDragHandover> handover = std::make_shared<RecordingDragHandover>();
    std::shared_ptr<VirtualScreenFileDragBridge> bridge = std::make_shared<VirtualScreenFileDragBridge>();
    std::shared_ptr<VirtualScreenController> screen;
};

TEST_F(VirtualScreenControllerTest, TheTapIsArmedOnlyForAConnectedControllerSessionWithALiveInputRoute) {
    using SS = SessionState;
    using R = SessionRole;
    using C = ChannelState;
    using I = InputState;
    struct Case {
        SS session;
        R role;
        C channel;
        I input;
        bool armed;
    };
    const Case cases[] = {
        {SS::connectedController, R::controller, C::connected, I::tcp, true},
        {SS::connectedControlled, R::controlled, C::connected, I::tcp, false},
        {SS::connectedController, R::controller, C::connecting, I::tcp, true},
        {SS::connectedController, R::controller, C::connected, I::disconnected, false},
        {SS::connectedController, R::controller, C::connected, I::hid, true},
        {SS::connectedController, R::controller, C::connected, I::error, false},
        {SS::connectedController, R::controller, C::disconnected, I::tcp, false},
        {SS::waitingFirstVideo, R::controller, C::connected, I::tcp, false},
    };
    startController();
    ASSERT_TRUE(screen->isArmed());
    EXPECT_EQ(store->snapshot().permission, PermissionState::granted);
    EXPECT_TRUE(log.contains("global event tap started edge=3 drag_edge=32 exit_pressure=48"));
    for (const auto& c : cases) {
        SCOPED_TRACE(rawString(c.session) + " " + rawString(c.channel) + "/" + rawString(c.input));
        setSession(c.session, c.role, c.channel, c.input);
        EXPECT_EQ(screen->isArmed(), c.armed);
        EXPECT_EQ(tap()->running, c.armed);
    }
    EXPECT_TRUE(
        log.contains("global event tap stopped reason=runtime changed direction=left "
                     "session=CONNECTED_CONTROLLER role=CONTROLLER"));
    EXPECT_TRUE(
        log.contains("global event tap stopped reason=runtime changed direction=left "
                     "session=CONNECTED_CONTROLLED role=CONTROLLED"));

    // A remote desktop without a usable size: armed, but the router never enters.
    setSession(SS::connectedController, R::controller, C::connected, I::tcp);
    store->mutate([](RuntimeSnapshot& s) {
        s.videoMetrics.desktopWidth = 0;
        s.videoMetrics.streamWidth = 1919;
        s.videoMetrics.desktopHeight = 1;
    });
    main->runPending();
    EXPECT_TRUE(screen->isArmed());
    EXPECT_FALSE(screen->router()->state().configuration.remoteDesktopSize.has_value());
    EXPECT_FALSE(pointerAt({0, 450}));
}

TEST_F(VirtualScreenControllerTest, TheSideComesFromTheDefaultsElseFromTheSnapshot) {
    struct Case {
        std::optional<std::string> stored;
        S snapshot;
        S expected;
    };
    const Case cases[] = {
        {"right", S::disabled, S::right},   {"up", S::left, S::up},
        {"sideways", S::down, S::down},     {std::nullopt, S::left, S::left},
        {"disabled", S::left, S::disabled},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored.value_or("-"));
        if (c.stored) {
            defaults.setString(VirtualScreenController::directionDefaultsKey, *c.stored);
        } else {
            defaults.remove(VirtualScreenController::directionDefaultsKey);
        }
        store->apply(RuntimeUpdate::virtualScreen(c.snapshot));
        main->runPending();
        startController();
        EXPECT_EQ(screen->direction(), c.expected);
        EXPECT_EQ(store->snapshot().virtualScreen, c.expected);
        EXPECT_EQ(screen->isArmed(), c.expected != S::disabled);
        screen->stop();
        main->runPending();
    }
    EXPECT_TRUE(log.contains("configuration loaded direction=right active=1"));
    EXPECT_TRUE(log.contains("configuration loaded direction=disabled active=0"));
}

TEST_F(VirtualScreenControllerTest, SettingTheSideStoresItAndTellsTheUser) {
    startController();
    // The same side again: stored anew, reconciled, announced; the pointer is not taken back.
    defaults.remove(VirtualScreenController::directionDefaultsKey);
    ASSERT_TRUE(pointerAt({0, 450}));
    screen->setDirection(S::left);
    main->runPending();
    EXPECT_EQ(defaults.string(VirtualScreenController::directionDefaultsKey), "left");
    EXPECT_EQ(store->snapshot().message, "虚拟屏方向：左");
    EXPECT_TRUE(screen->router()->state().active);
    EXPECT_TRUE(log.contains("configuration direction=left active=1 edge=3 drag_edge=32 exit=48"));

    // Off while on the peer's screen: back, cursor shown, tap stopped.
    const size_t before = tap()->calls.size();
    screen->setDirection(S::disabled);
    EXPECT_EQ(store->snapshot().message, "虚拟屏已关闭");
    main->runPending();
    EXPECT_FALSE(screen->router()->state().active);
    EXPECT_TRUE(log.contains("reason=virtual screen direction changed cursor_quartz="));
    EXPECT_TRUE(log.contains("global event tap stopped reason=direction changed direction=disabled"));
    EXPECT_FALSE(screen->isArmed());
    EXPECT_FALSE(screen->isCursorHidden());
    const auto calls = tapCallsSince(before);
    EXPECT_NE(std::find(calls.begin(), calls.end(), "hidden 0"), calls.end());
    EXPECT_EQ(store->snapshot().virtualScreen, S::disabled);
    EXPECT_EQ(defaults.string(VirtualScreenController::directionDefaultsKey), "disabled");

    // A side chosen before a session: it takes effect once connected.
    setSession(SessionState::peerFound, SessionRole::none, ChannelState::disconnected,
               InputState::disconnected);
    screen->setDirection(S::up);
    main->runPending();
    EXPECT_EQ(store->snapshot().message, "虚拟屏方向已设置：上（连接成功后生效）");
    EXPECT_FALSE(screen->isArmed());
    setSession(SessionState::connectedController, SessionRole::controller, ChannelState::connected,
               InputState::tcp);
    EXPECT_TRUE(screen->isArmed());
    EXPECT_EQ(screen->router()->state().configuration.direction, S::up);
}

TEST_F(VirtualScreenControllerTest, MissingPermissionArmsWithinASecondOfItsGrantForThirtySeconds) {
    permissions->inputControl = false;
    startController();
    EXPECT_FALSE(screen->isArmed());
    EXPECT_EQ(store->snapshot().permission, PermissionState::required);
    EXPECT_EQ(store->snapshot().message, "虚拟屏需要 X 服务器的 XTEST 和 XInputExtension 扩展");
    EXPECT_TRUE(log.contains("[WARN] [VSCREEN] [bg] event tap permission required"));
    main->advance(4.5);
    EXPECT_FALSE(screen->isArmed());
    permissions->inputControl = true;
    main->advance(1.0);
    EXPECT_TRUE(screen->isArmed());
    EXPECT_EQ(store->snapshot().permission, PermissionState::granted);

    // Never granted: after 30 attempts the loop ends; the next change arms again.
    setSession(SessionState::peerFound, SessionRole::none, ChannelState::disconnected,
               InputState::disconnected);
    permissions->inputControl = false;
    setSession(SessionState::connectedController, SessionRole::controller, ChannelState::connected,
               InputState::tcp);
    main->advance(31);
    permissions->inputControl = true;
    main->advance(5);
    EXPECT_FALSE(screen->isArmed());
    screen->setDirection(S::left);
    main->runPending();
    EXPECT_TRUE(screen->isArmed());
}

TEST_F(VirtualScreenControllerTest, ATapThatDoesNotStartIsReportedAndTriedAgain) {
    taps.startSucceeds = false;
    startController();
    EXPECT_FALSE(screen->isArmed());
    EXPECT_EQ(store->snapshot().message, "虚拟屏事件监听启动失败，请检查权限");
    EXPECT_EQ(store->snapshot().permission, PermissionState::required);
    EXPECT_TRUE(log.contains("[ERROR] [VSCREEN] [bg] CGEventTap create failed"));
    const size_t tried = taps.created.size();
    EXPECT_GE(tried, 1u);
    main->advance(1.0);
    EXPECT_EQ(taps.created.size(), tried + 1);
    EXPECT_FALSE(screen->isArmed());
    taps.startSucceeds = true;
    main->advance(1.0);
    EXPECT_TRUE(screen->isArmed());
    EXPECT_EQ(taps.created.size(), tried + 2);
}

TEST_F(VirtualScreenControllerTest, AStayOnThePeersScreenDrivesTheInputPathAndReturns) {
    startController();
    const size_t before = tap()->calls.size();
    // Left display edge, remote 1920x1080: one pixel inside the peer's right edge.
    ASSERT_TRUE(pointerAt({0, 450}));
    EXPECT_EQ(client->take(), (std::vector<InputPacket>{keyStateSync(InputKeyboardStateFlags::numLock),
                                                        InputHotPathSink::moveRecord(1918, 539)}));
    EXPECT_EQ(tapCallsSince(before),
              (std::vector<std::string>{"associate 1", "warp 0,450", "associate 0", "hidden 1"}));
    EXPECT_TRUE(screen->isCursorHidden());
    EXPECT_EQ(store->snapshot().message, "已进入远程虚拟屏（左）");
    EXPECT_TRUE(log.contains("main applied remote=1918,539 screen={{0, 0}, {1440, 900}}"));

    main->advance(0.2);
    ASSERT_TRUE(motion(-10, 0));  // factor 1.75
    ASSERT_TRUE(event(Type::keyDown, 0));
    ASSERT_TRUE(event(Type::rightMouseDown));
    GlobalInputEvent wheel;
    wheel.type = Type::scrollWheel;
    wheel.scrollLines = -1;
    ASSERT_TRUE(deliver(wheel));
    const auto a = *windowsKeyDescriptor(0);
    EXPECT_EQ(client->take(),
              (std::vector<InputPacket>{InputHotPathSink::moveRecord(1900, 539),
                                        InputHotPathSink::keyRecord(a, true, true),
                                        InputHotPathSink::moveRecord(1900, 539),
                                        InputHotPathSink::buttonRecord(RemoteMouseButton::right, true),
                                        InputHotPathSink::wheelRecord(-120, 1900, 539)}));
    EXPECT_TRUE(gestures->calls.empty());

    // Escape: everything still pressed is released on the peer, the cursor comes back.
    const size_t beforeExit = tap()->calls.size();
    ASSERT_TRUE(event(Type::keyDown, 53));
    EXPECT_EQ(client->take(), (std::vector<InputPacket>{
                                  InputHotPathSink::buttonRecord(RemoteMouseButton::right, false),
                                  InputHotPathSink::keyRecord(a, false, true),
                                  keyStateSync(InputKeyboardStateFlags::numLock),
                              }));
    EXPECT_EQ(tapCallsSince(beforeExit),
              (std::vector<std::string>{"warp 32,450", "associate 1", "warp 32,450", "hidden 0"}));
    EXPECT_FALSE(screen->isCursorHidden());
    EXPECT_EQ(store->snapshot().message, "已返回本地屏幕");
    EXPECT_TRUE(
        log.contains("main applied reason=escape cursor_quartz=32,450 return_anchor=mapped-edge "
                     "handoff=warp-associate-warp"));
    // Keys on the local screen are not the peer's.
    EXPECT_FALSE(event(Type::keyDown, 0));
    EXPECT_TRUE(client->take().empty());
}

TEST_F(VirtualScreenControllerTest, NoRouteAtTheEdgeKeepsThePointerHere) {
    startController();
    client->connected = false;  // and no emulator to take over
    EXPECT_FALSE(pointerAt({0, 450}));
    EXPECT_FALSE(screen->router()->state().active);
    EXPECT_FALSE(screen->isCursorHidden());
    EXPECT_TRUE(log.contains("entry rejected because remote input route is unavailable"));
}

TEST_F(VirtualScreenControllerTest, ALocalFileDragIsHandedOverAndItsDropOffered) {
    startController();
    bridge->setPhysicalLeftButtonDown(true);
    bridge->setCandidateAvailable(true);
    globalPointer->buttons = platform::GlobalPointer::leftButton;
    ASSERT_TRUE(pointerAt({20, 450}, Type::leftMouseDragged));
    EXPECT_EQ(client->take(), (std::vector<InputPacket>{keyStateSync(InputKeyboardStateFlags::numLock),
                                                        InputHotPathSink::moveRecord(1918, 539),
                                                        InputHotPathSink::dragVisualRecord(true)}));
    EXPECT_EQ(handover->calls, std::vector<std::string>{"entered 20,450 1918,539"});
    EXPECT_EQ(store->snapshot().message, "正在跨虚拟屏拖动文件（左）");
    EXPECT_EQ(tap()->escapeTags, std::vector<uint64_t>{VirtualScreenEventRouter::finderDragEscapeTag});

    // The drop: the release is verified, the remote cursor settled, the files offered.
    main->advance(0.2);
    ASSERT_TRUE(event(Type::leftMouseUp));
    globalPointer->buttons = 0;
    main->advance(0.035);
    EXPECT_EQ(client->take(), (std::vector<InputPacket>{InputHotPathSink::moveRecord(1918, 539),
                                                        InputHotPathSink::dragVisualRecord(false)}));
    ASSERT_EQ(handover->calls.size(), 2u);
    EXPECT_EQ(handover->calls[1], "release 1918,539");
    EXPECT_EQ(store->snapshot().message, "文件已投放，继续控制远程虚拟屏");
    ASSERT_TRUE(handover->completion);
    handover->completion(true);
    EXPECT_EQ(client->take(), std::vector<InputPacket>{InputHotPathSink::dragVisualRecord(false)});
    EXPECT_TRUE(log.contains("remote visual off reason=file-offer-finished success=1 ok=1 stay_remote=1"));
    EXPECT_TRUE(screen->router()->state().active);
}

// On X the stay's hold is a grab, and the main window notices it: the pointer that the drag source
// lets go crosses into the window before the grab is in place, then the grab takes the window's
// focus. The remote input view shares the input path's boundary with the stay and stands aside
// meanwhile; losing that boundary would end the stay at the next move, before the drop.
TEST_F(VirtualScreenControllerTest, TheRemoteInputViewStandsAsideWhileAStayHoldsTheInput) {
    startController();
    VideoViewportSnapshot picture;  // the whole 400 x 300 view shows the peer's desktop
    picture.mode = VideoRenderMode::stretchFill;
    picture.sourceSize = {1920, 1080};
    picture.drawableSize = {400, 300};
    picture.destinationRect = {0, 0, 400, 300};
    picture.visibleSourceRect = {0, 0, 1920, 1080};
    auto presenter = VideoFramePresenter::create();
    presenter->attach(std::make_shared<FixedViewportRenderer>(picture));
    FakeCaptureSurface surface;
    auto view = RemoteInputCaptureView::create(controller, gestures, presenter, globalPointer, screen);
    view->attach(&surface);
    view->configure(true, {1920, 1080}, {1920, 1080});
    const platform::InputCapturePointerEvent overPicture{{200, 150},
                                                         FakeCaptureSurface::screenPoint({200, 150})};

    bridge->setPhysicalLeftButtonDown(true);
    bridge->setCandidateAvailable(true);
    globalPointer->buttons = platform::GlobalPointer::leftButton;
    GlobalInputEvent crossing;
    crossing.type = Type::leftMouseDragged;
    crossing.location = {20, 450};
    ASSERT_TRUE(tap()->deliver(crossing));  // accepted; its main-thread half has not run yet
    client->take();
    view->mouseEntered(overPicture);
    EXPECT_FALSE(view->isRemoteContentActive());
    main->runPending();
    view->windowDidResignKey();
    EXPECT_TRUE(client->take().empty());  // nothing released on the peer
    EXPECT_TRUE(gestures->calls.empty());
    EXPECT_TRUE(log.contains("window focus loss ignored: the virtual screen holds input"));
    main->advance(0.2);
    ASSERT_TRUE(motion(-10, 0));
    EXPECT_EQ(client->take(), std::vector<InputPacket>{InputHotPathSink::moveRecord(1900, 539)});
    EXPECT_TRUE(screen->router()->state().active);

    // Back on this screen the view is itself again: it enters over the picture and a focus loss leaves.
    ASSERT_TRUE(event(Type::keyDown, 53));
    EXPECT_FALSE(screen->isOnRemoteScreen());
    client->take();
    view->mouseMoved(overPicture);
    EXPECT_TRUE(view->isRemoteContentActive());
    EXPECT_EQ(client->take(), (std::vector<InputPacket>{keyStateSync(InputKeyboardStateFlags::numLock),
                                                        InputHotPathSink::moveRecord(959, 539)}));
    view->windowDidResignKey();
    EXPECT_FALSE(view->isRemoteContentActive());
    EXPECT_TRUE(log.contains("remote boundary leave reason=window lost focus"));
    EXPECT_EQ(gestures->calls,
              (std::vector<std::string>{"cancel reason=window lost focus announce", "clear flags"}));
}

TEST_F(VirtualScreenControllerTest, WithoutDragAndDropADropOffersNothing) {
    handover.reset();
    startController();
    bridge->setPhysicalLeftButtonDown(true);
    bridge->setCandidateAvailable(true);
    ASSERT_TRUE(pointerAt({20, 450}, Type::leftMouseDragged));
    main->advance(0.2);
    ASSERT_TRUE(event(Type::leftMouseUp));
    main->advance(0.035);
    EXPECT_TRUE(log.contains("remote visual off reason=file-offer-finished success=0"));
}

TEST_F(VirtualScreenControllerTest, APeerDragCarriedBackKeepsItsButtonUntilTheLocalRelease) {
    startController();
    gestures->currentRole = SessionRole::controller;
    ASSERT_TRUE(pointerAt({0, 450}));
    main->advance(0.2);
    ASSERT_TRUE(event(Type::leftMouseDown));
    EXPECT_EQ(gestures->calls, std::vector<std::string>{"begin inRemoteView=1"});
    globalPointer->buttons = platform::GlobalPointer::leftButton;
    // Far enough to arm the return edge, then pushed back across it with the button held.
    ASSERT_TRUE(motion(-50, 0, Type::leftMouseDragged));
    ASSERT_TRUE(motion(60, 0, Type::leftMouseDragged));
    ASSERT_FALSE(screen->router()->state().active);
    client->take();
    // No release yet: the drop may land here.
    EXPECT_EQ(gestures->calls.back(), "returned reason=virtual-screen return edge");
    EXPECT_TRUE(log.contains("takeover armed reason=pointer crossed return edge"));
    gestures->armed = true;
    main->advance(0.03);
    EXPECT_TRUE(screen->isRemoteFileDragCursorActive());
    EXPECT_EQ(tap()->calls.back(), "shape dragCopy");
    EXPECT_TRUE(client->take().empty());

    globalPointer->buttons = 0;
    globalPointer->pointerLocation = {300, 200};
    main->advance(0.03);
    EXPECT_EQ(gestures->calls.back(), "mouseUp inside=0");
    EXPECT_EQ(client->take(),
              (std::vector<InputPacket>{InputHotPathSink::buttonRecord(RemoteMouseButton::left, false),
                                        keyStateSync(InputKeyboardStateFlags::numLock)}));
    EXPECT_FALSE(screen->isRemoteFileDragCursorActive());
    EXPECT_TRUE(log.contains("mouse-up local=300,200 consumed=0"));
}

TEST_F(VirtualScreenControllerTest, APeerDragWhoseWatchIsCancelledIsReleasedOnThePeer) {
    startController();
    ASSERT_TRUE(pointerAt({0, 450}));
    main->advance(0.2);
    ASSERT_TRUE(event(Type::leftMouseDown));
    globalPointer->buttons = platform::GlobalPointer::leftButton;
    ASSERT_TRUE(motion(-50, 0, Type::leftMouseDragged));
    ASSERT_TRUE(motion(60, 0, Type::leftMouseDragged));
    client->take();
    main->advance(0.03);
    EXPECT_TRUE(client->take().empty());
    // The display sleeps before the button comes up: nothing watches it any more, so the peer lets go.
    screen->forceExit("display sleep");
    main->runPending();
    EXPECT_EQ(client->take(),
              (std::vector<InputPacket>{InputHotPathSink::buttonRecord(RemoteMouseButton::left, false),
                                        keyStateSync(InputKeyboardStateFlags::numLock)}));
    EXPECT_TRUE(log.contains("monitor cancelled; peer button released reason=force-exit:display sleep"));
    globalPointer->buttons = 0;
    main->advance(0.1);
    EXPECT_TRUE(client->take().empty());
}

TEST_F(VirtualScreenControllerTest, ForcedExitsAndStop) {
    startController();
    // Not on the peer's screen: only the cursor is restored.
    const size_t before = tap()->calls.size();
    screen->forceExit("display sleep");
    main->runPending();
    EXPECT_EQ(tapCallsSince(before), std::vector<std::string>{"associate 1"});
    EXPECT_TRUE(log.contains("force exit reason=display sleep"));
    EXPECT_TRUE(screen->isArmed());

    ASSERT_TRUE(pointerAt({0, 450}));
    screen->forceExit("system will sleep");
    main->runPending();
    EXPECT_TRUE(log.contains("reason=system will sleep cursor_quartz="));
    EXPECT_FALSE(screen->isCursorHidden());
    EXPECT_TRUE(screen->isArmed());

    // The tap lost its hold for good: the stay ends.
    main->advance(0.2);
    ASSERT_TRUE(pointerAt({0, 450}));
    tap()->notices({platform::GlobalEventTapNotice::Kind::holdReleased, "already-grabbed"});
    main->runPending();
    EXPECT_FALSE(screen->router()->state().active);
    EXPECT_TRUE(log.contains("[WARN] [VSCREEN][TAP_DISABLED] [bg] released reason=already-grabbed"));
    EXPECT_TRUE(log.contains("force exit reason=event tap released input: already-grabbed"));

    main->advance(0.2);
    ASSERT_TRUE(pointerAt({0, 450}));
    screen->stop();
    main->runPending();
    EXPECT_TRUE(log.contains("reason=virtual screen controller stop cursor_quartz="));
    EXPECT_FALSE(screen->isArmed());
    EXPECT_EQ(tap()->stops, 1);
    EXPECT_EQ(screen->router()->state().configuration, VirtualScreenRuntimeConfiguration{});
}

}  // namespace
}  // namespace kavro::test
