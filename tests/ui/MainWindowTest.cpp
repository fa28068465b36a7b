// The real main window on Xvfb, looked at as a person would: screenshots of
// the connect bar (read back from the X screen) in its states and both
// languages, and the render-mode menu opened and chosen from with real clicks,
// which must reach the renderer. The composition root runs with stand-ins for
// its sockets; the test sets the runtime states a session would.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QMenu>
#include <QMenuBar>
#include <QOpenGLWidget>
#include <QPainter>
#include <QScreen>
#include <cmath>

#include "QtTestSupport.h"
#include "input/InputFakes.h"
#include "platform/linux/qt/RasterVideoSurfaceView.h"
#include "session/SessionFakes.h"
#include "support/LogCapture.h"
#include "support/ManualExecutor.h"
#include "support/TemporaryDirectory.h"
#include "support/fakes/FakeNetworkInterfaceProvider.h"
#include "support/fakes/FakeSocketCalls.h"
#include "support/fakes/FakeStartupServices.h"
#include "support/fakes/FakeSystemNotificationCenter.h"
#include "ui/BottomConnectView.h"
#include "ui/DesktopAppFixture.h"
#include "ui/KavroApp.h"
#include "ui/KavroCommands.h"
#include "ui/MainWindowView.h"
#include "ui/QtMainExecutor.h"
#include "ui/QtMainWindow.h"
#include "ui/RenderModeMenuButton.h"
#include "ui/ScreenGrab.h"
#include "video_receive/VideoFramePresenter.h"
#include "video_receive/VideoRenderer.h"

namespace kavro::test {
namespace {

using MainWindowTest = DesktopAppTest;

// The body's colour halfway down: the middle of the state's gradient.
RGBComponents gradientMiddle(MainButtonState state, bool hovering) {
    const ButtonGradient gradient = buttonGradient(state, hovering, false);
    return {(gradient.top.red + gradient.bottom.red) / 2, (gradient.top.green + gradient.bottom.green) / 2,
            (gradient.top.blue + gradient.bottom.blue) / 2};
}

// The columns of the region in which the title's near-white pixels lie.
std::pair<int, int> titleColumns(const ScreenRegion& region, int top, int bottom) {
    int first = region.width, last = -1;
    for (int y = top; y < bottom; ++y) {
        for (int x = 0; x < region.width; ++x) {
            const auto p = region.pixel(x, y);
            if (p[0] > 200 && p[1] > 200 && p[2] > 200) {
                first = std::min(first, x);
                last = std::max(last, x);
            }
        }
    }
    return {first, last};
}

TEST_F(MainWindowTest, ConnectBarInItsStatesAndBothLanguages) {
    struct Case {
        std::string name;
        SessionState session;
        DiscoveryState discovery;
        MainButtonState expected;
    };
    const std::vector<Case> cases = {
        {"waiting-for-remote", SessionState::discovering, DiscoveryState::running,
         MainButtonState::waitingForRemote},
        {"connect", SessionState::peerFound, DiscoveryState::peerFound, MainButtonState::connect},
        {"being-controlled", SessionState::connectedControlled, DiscoveryState::peerFound,
         MainButtonState::beingControlled},
    };
    BottomConnectView* bar = app->view()->connectBar();
    for (const auto& c : cases) {
        for (bool chinese : {false, true}) {
            SCOPED_TRACE(c.name + (chinese ? " zh" : " en"));
            setState(DeviceState::ready, c.session, c.discovery, chinese);
            ASSERT_TRUE(bar->isVisible());
            ASSERT_FALSE(app->view()->renderModeMenu()->isVisible());
            ASSERT_EQ(bar->presentation(), (MainButtonPresentation{c.expected, chinese}));
            const QRect area = globalRect(bar);
            const auto shot = grabScreenRegion(area.x(), area.y(), area.width(), area.height());
            ASSERT_TRUE(shot);
            saveArtifact(
                QImage(shot->rgb.data(), shot->width, shot->height, shot->width * 3, QImage::Format_RGB888),
                "connect-bar-" + c.name + (chinese ? "-zh" : "-en"));

            // The body's colour halfway down, left of the title: the middle of the state's gradient.
            const QPoint centre = bar->buttonCenter();
            EXPECT_LE(distance(shot->pixel(centre.x() - int(area.width() * 0.38), centre.y()),
                               gradientMiddle(c.expected, false)),
                      6);
            // The plate behind the ring at the bar's edge.
            EXPECT_LE(distance(shot->pixel(area.width() / 2, 1), UIPalette::barPlateStroke), 40);

            // The title is centred and as wide as its text in the bar's font.
            const auto [first, last] = titleColumns(*shot, centre.y() - 8, centre.y() + 8);
            ASSERT_LT(first, last);
            QFont font = bar->font();
            font.setWeight(QFont::DemiBold);
            font.setPixelSize(int(std::lround(20 * connectBarScale(bar->screen()->geometry().height()))));
            const int expectedWidth =
                QFontMetrics(font).boundingRect(QString::fromStdString(title(c.expected, chinese))).width();
            EXPECT_NEAR(last - first + 1, expectedWidth, 4);
            EXPECT_NEAR((first + last) / 2.0, centre.x(), 3);
        }
    }
}

TEST_F(MainWindowTest, HoverAndClickOnTheButton) {
    setState(DeviceState::ready, SessionState::peerFound, DiscoveryState::peerFound, false);
    BottomConnectView* bar = app->view()->connectBar();
    const QPoint centre = bar->mapToGlobal(bar->buttonCenter());
    ASSERT_TRUE(movePointerTo(centre.x() - int(bar->width() * 0.38), centre.y()));
    ASSERT_TRUE(processEventsUntil([bar] { return bar->isHovering(); }, 5));
    settle();
    const QRect area = globalRect(bar);
    auto shot = grabScreenRegion(area.x(), area.y(), area.width(), area.height());
    ASSERT_TRUE(shot);
    // Hovered: the top of the gradient lifts by 28 percent instead of 8.
    const QPoint local = bar->buttonCenter();
    EXPECT_LE(distance(shot->pixel(local.x() - int(area.width() * 0.38), local.y()),
                       gradientMiddle(MainButtonState::connect, true)),
              6);

    // A click connects: with no peer listed the session controller refuses, and says so.
    log.clear();
    ASSERT_TRUE(clickAt(centre.x(), centre.y()));
    ASSERT_TRUE(
        processEventsUntil([this] { return log.contains("main button pressed session=PEER_FOUND"); }, 5))
        << testing::PrintToString(log.lines());
    EXPECT_FALSE(bar->isPressed());
}

TEST_F(MainWindowTest, RenderModeMenuReachesTheRenderer) {
    setState(DeviceState::ready, SessionState::connectedController, DiscoveryState::peerFound, true);
    RenderModeMenuButton* button = app->view()->renderModeMenu();
    ASSERT_TRUE(button->isVisible());
    EXPECT_FALSE(app->view()->connectBar()->isVisible());
    EXPECT_EQ(button->labelText(), QString::fromUtf8("渲染：") +
                                       QString::fromUtf8(shortLabel(VideoRenderMode::stretchFill).data()));
    // Top right, 16 points in.
    const QRect view = globalRect(app->view());
    const QRect area = globalRect(button);
    EXPECT_EQ(view.right() - area.right(), 16);
    EXPECT_EQ(area.top() - view.top(), 16);
    EXPECT_EQ(area.height(), 38);

    ASSERT_TRUE(clickAt(area.center().x(), area.center().y()));
    QMenu* menu = button->menu();
    ASSERT_TRUE(processEventsUntil([menu] { return menu->isVisible(); }, 5));
    settle();
    QAction* nearest = menu->findChild<QAction*>("stretch-nearest");
    ASSERT_NE(nearest, nullptr);
    EXPECT_TRUE(menu->findChild<QAction*>("stretch-fill")->isChecked());
    const QRect item = menu->actionGeometry(nearest).translated(menu->mapToGlobal(QPoint(0, 0)));
    const auto shot = grabScreenRegion(menu->mapToGlobal(QPoint(0, 0)).x(),
                                       menu->mapToGlobal(QPoint(0, 0)).y(), menu->width(), menu->height());
    ASSERT_TRUE(shot);
    saveArtifact(QImage(shot->rgb.data(), shot->width, shot->height, shot->width * 3, QImage::Format_RGB888),
                 "render-mode-menu");
    ASSERT_TRUE(clickAt(item.center().x(), item.center().y()));

    ASSERT_TRUE(processEventsUntil(
        [this] { return app->view()->renderer()->renderMode() == VideoRenderMode::stretchNearest; }, 5));
    EXPECT_EQ(app->model()->videoRenderMode.get(), VideoRenderMode::stretchNearest);
    EXPECT_EQ(app->environment()->presenter()->desiredRenderMode(), VideoRenderMode::stretchNearest);
    EXPECT_THAT(log.messages("UI][VIDEO_MODE_TEST"),
                testing::ElementsAre(testing::StartsWith("mode=stretch-nearest title=")));
    settle();
    EXPECT_EQ(button->labelText(), QString::fromUtf8("渲染：") +
                                       QString::fromUtf8(shortLabel(VideoRenderMode::stretchNearest).data()));

    // Leaving the controller's session brings the bar back.
    setState(DeviceState::ready, SessionState::peerFound, DiscoveryState::peerFound, true);
    EXPECT_FALSE(button->isVisible());
    EXPECT_TRUE(app->view()->connectBar()->isVisible());
}

// The window as each video path shows a decoded frame: the environment's
// choice left alone (software GL here: the raster view and no GL widget at all
// in the window), and forced either way.
class MainWindowVideoTest : public DesktopAppTest, public testing::WithParamInterface<const char*> {
  protected:
    void SetUp() override {
        if (GetParam()) {
            setenv("KAVRO_VIDEO_VIEW", GetParam(), 1);
        } else {
            unsetenv("KAVRO_VIDEO_VIEW");
        }
        DesktopAppTest::SetUp();
    }
    void TearDown() override {
        DesktopAppTest::TearDown();
        unsetenv("KAVRO_VIDEO_VIEW");
    }
};

TEST_P(MainWindowVideoTest, DecodedFrameShowsInTheWindow) {
    const bool expectGL = GetParam() && std::string(GetParam()) == "gl";
    QWidget* video = app->view()->videoView();
    const bool hasGLWidget = !app->window()->findChildren<QOpenGLWidget*>().isEmpty();
    EXPECT_EQ(hasGLWidget, expectGL);
    EXPECT_EQ(dynamic_cast<platform::RasterVideoSurfaceView*>(video) != nullptr, !expectGL);

    const auto buffer = chartFrameNV12(480, 270, ColorRange::full, ColorMatrix::bt709);
    const auto reference = renderReference(
        drawRequestFor(VideoRenderMode::stretchFill, buffer, video->width(), video->height()));
    const QPoint origin = video->mapToGlobal(QPoint(0, 0));
    // The upper half: the connect bar lies over the bottom.
    const int rows = video->height() / 2;
    auto presenter = app->environment()->presenter();
    uint32_t frameID = 0;
    int worst = 256;
    std::optional<ScreenRegion> shot;
    processEventsUntil(
        [&] {
            presenter->present(DecodedVideoFrame{buffer, ++frameID, SessionGeneration{1}});
            processEventsUntil([] { return false; }, 0.1);
            shot = grabScreenRegion(origin.x(), origin.y(), video->width(), rows);
            if (!shot) return false;
            worst = 0;
            for (int y = 0; y < rows; ++y) {
                for (int x = 0; x < video->width(); ++x) {
                    for (int c = 0; c < 3; ++c)
                        worst = std::max(worst, std::abs(shot->pixel(x, y)[c] - reference.pixel(x, y)[c]));
                }
            }
            return worst <= 2;
        },
        20);
    if (shot) {
        saveArtifact(
            QImage(shot->rgb.data(), shot->width, shot->height, shot->width * 3, QImage::Format_RGB888),
            std::string("window-video-") + (GetParam() ? GetParam() : "auto"));
    }
    EXPECT_LE(worst, 2);
}

INSTANTIATE_TEST_SUITE_P(Paths, MainWindowVideoTest, testing::Values(nullptr, "raster", "gl"),
                         [](const testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param ? info.param : "chosen");
                         });

TEST_F(MainWindowTest, WindowTitleMenuCommandsAndClose) {
    KavroMainWindow* window = app->window();
    EXPECT_EQ(window->objectName(), "KavroMainWindow");
    EXPECT_EQ(window->windowTitle().toStdString(), "Kavro  20260825.5 <--> 未连接");
    EXPECT_EQ(window->minimumSize(), QSize(640, 360));
    store->mutate([](RuntimeSnapshot& snapshot) { snapshot.peer.version = "v20260901.3 win"; });
    ASSERT_TRUE(processEventsUntil(
        [window] { return window->windowTitle().toStdString() == "Kavro  20260825.5 <--> 20260901.3"; }, 5));

    QMenu* menu = window->menuBar()->findChild<QMenu*>("KavroCommandsMenu");
    ASSERT_NE(menu, nullptr);
    std::vector<std::string> titles;
    for (QAction* action : menu->actions()) {
        if (!action->isSeparator()) titles.push_back(action->text().toStdString());
    }
    EXPECT_EQ(titles, (std::vector<std::string>{"关于 Kavro", "显示主窗口", "连接", "断开", "全屏",
                                                "显示/隐藏状态视图", "写入诊断快照"}));

    // Closing hides the window; the application keeps running and shows it again on request.
    window->close();
    settle();
    EXPECT_FALSE(window->isVisible());
    app->commands()->aboutAction()->trigger();
    ASSERT_TRUE(processEventsUntil([window] { return window->isVisible(); }, 5));
    EXPECT_TRUE(log.contains("main window presented reason=user-request"));

    // Ctrl+Alt+0 toggles the state view.
    // No window manager gives the re-shown window the keyboard: give it the X focus and wait for it.
    ASSERT_TRUE(xdotool({"windowfocus", "--sync", std::to_string(window->winId())}));
    settle();
    ASSERT_TRUE(xdotool({"key", "--clearmodifiers", "ctrl+alt+0"}));
    ASSERT_TRUE(processEventsUntil([this] { return app->model()->showStateView.get(); }, 5));

    // Full screen is Ctrl+Alt+Shift+F11 (Ctrl+Alt+F11 switches the virtual terminal); again to leave.
    EXPECT_EQ(app->commands()->fullScreenAction()->shortcut(), QKeySequence("Ctrl+Alt+Shift+F11"));
    ASSERT_TRUE(xdotool({"key", "--clearmodifiers", "ctrl+alt+F11"}));
    settle();
    EXPECT_FALSE(window->isFullScreen());
    ASSERT_TRUE(xdotool({"key", "--clearmodifiers", "ctrl+alt+shift+F11"}));
    ASSERT_TRUE(processEventsUntil([window] { return window->isFullScreen(); }, 5));
    ASSERT_TRUE(xdotool({"key", "--clearmodifiers", "ctrl+alt+shift+F11"}));
    ASSERT_TRUE(processEventsUntil([window] { return !window->isFullScreen(); }, 5));
}

}  // namespace
}  // namespace kavro::test

namespace kavro::test {
namespace {

// The start-up sequence on virtual time: the hand-over wait, the port probe and the start.
class StartupSequenceTest : public MainWindowTest {
  protected:
    void SetUp() override {
        KAVRO_REQUIRE_QT();
        previousExecutor = mainExecutorPtr();
        setMainExecutor(executor);
    }
    std::shared_ptr<ManualExecutor> executor = std::make_shared<ManualExecutor>();
};

TEST_F(StartupSequenceTest, WaitsForTheLoginWindowHelperThenProbesThePortsAndStarts) {
    struct Case {
        std::string name;
        std::optional<double> helperExitsAfter;  // none: no helper; infinity: never
        std::vector<uint16_t> occupied;
        std::string waitLine;
        std::string releaseLine;  // level and message
        int64_t minimumMilliseconds, maximumMilliseconds;
        std::string portLine;
    };
    const double never = 1e9;
    const std::vector<Case> cases = {
        {"no helper",
         std::nullopt,
         {},
         "helper_pid=- policy=session-server-owns-ports",
         "INFO LoginWindow KAVROServer released ownership helper_pid=- elapsed_ms=",
         0,
         0,
         "INFO desktop start immediate ports=5000,5002,5003 snapshot=free"},
        {"helper exits after 3.2 s",
         3.2,
         {5002},
         "helper_pid=4242 policy=session-server-owns-ports",
         "INFO LoginWindow KAVROServer released ownership helper_pid=4242 elapsed_ms=",
         3200,
         3300,
         "WARN desktop start immediate occupied=5002 action=nonblocking-listener-retry"},
        {"helper stays",
         never,
         {5000, 5003},
         "helper_pid=4242 policy=session-server-owns-ports",
         "WARN LoginWindow KAVROServer exit timeout helper_pid=4242 elapsed_ms=",
         12000,
         12100,
         "WARN desktop start immediate occupied=5000,5003 action=nonblocking-listener-retry"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KavroAppServices given = services(executor);
        const double start = executor->clock().uptime();
        given.loginWindowHelperPID = [&, start]() -> std::optional<int32_t> {
            if (!c.helperExitsAfter || executor->clock().uptime() - start >= *c.helperExitsAfter)
                return std::nullopt;
            return 4242;
        };
        int handoffRequests = 0;
        given.writeUIHandoffRequest = [&] { ++handoffRequests; };
        given.occupiedServicePorts = [&] { return c.occupied; };
        std::vector<std::string> diagnostics;
        given.portOwnerDiagnostic = [&](const std::string& reason) { diagnostics.push_back(reason); };
        app = std::make_unique<KavroApp>(std::move(given));
        log.clear();

        app->handleMainWindowAppear();
        app->handleMainWindowAppear();  // a second appearance starts nothing more
        executor->runPending();
        EXPECT_EQ(handoffRequests, 1);
        for (int step = 0; step < 200 && !app->environment()->isStarted(); ++step) executor->advance(0.1);
        ASSERT_TRUE(app->environment()->isStarted());
        EXPECT_EQ(log.count("stage=UI:S05 scene-on-appear"), 2u);

        const auto handoff = log.lines();
        std::vector<std::string> lines;
        for (const auto& line : handoff) {
            if (line.find("[STARTUP][HANDOFF]") != std::string::npos) lines.push_back(line);
        }
        ASSERT_GE(lines.size(), 3u) << testing::PrintToString(handoff);
        EXPECT_THAT(lines[0],
                    testing::HasSubstr("ui waiting only for LoginWindow KAVROServer exit supervised=0 " +
                                       c.waitLine));
        const auto blank = c.releaseLine.find(' ');
        EXPECT_THAT(lines[1], testing::StartsWith("[" + c.releaseLine.substr(0, blank) + "]"));
        const auto at = lines[1].find(c.releaseLine.substr(blank + 1));
        ASSERT_NE(at, std::string::npos) << lines[1];
        const std::string rest = lines[1].substr(at + c.releaseLine.size() - blank - 1);
        const int64_t elapsed = std::stoll(rest);
        EXPECT_GE(elapsed, c.minimumMilliseconds) << lines[1];
        EXPECT_LE(elapsed, c.maximumMilliseconds) << lines[1];
        const auto portBlank = c.portLine.find(' ');
        EXPECT_THAT(lines[2], testing::StartsWith("[" + c.portLine.substr(0, portBlank) + "]"));
        EXPECT_THAT(lines[2], testing::HasSubstr(c.portLine.substr(portBlank + 1)));
        EXPECT_EQ(diagnostics, c.occupied.empty() ? std::vector<std::string>{}
                                                  : std::vector<std::string>{"desktop-nonblocking-handoff"});
        app->environment()->stop();
        app.reset();
    }
}

TEST_F(StartupSequenceTest, StepsStillQueuedWhenTheApplicationGoesAreDropped) {
    int helperQueries = 0;
    int handoffRequests = 0;
    auto make = [&] {
        KavroAppServices given = services(executor);
        given.loginWindowHelperPID = [&]() -> std::optional<int32_t> {
            ++helperQueries;
            return 4242;  // never exits
        };
        given.writeUIHandoffRequest = [&] { ++handoffRequests; };
        return std::make_unique<KavroApp>(std::move(given));
    };
    // Gone before the launch and the hand-over wait were run.
    app = make();
    app->launch();
    app->handleMainWindowAppear();
    app->environment()->stop();
    app.reset();
    executor->runPending();
    EXPECT_EQ(handoffRequests, 0);
    EXPECT_EQ(helperQueries, 0);

    // Gone while waiting between two looks at the helper.
    app = make();
    app->handleMainWindowAppear();
    executor->runPending();
    ASSERT_EQ(handoffRequests, 1);
    const int queriesBefore = helperQueries;
    app->environment()->stop();
    app.reset();
    executor->advance(15);
    EXPECT_EQ(helperQueries, queriesBefore);
}

}  // namespace
}  // namespace kavro::test
