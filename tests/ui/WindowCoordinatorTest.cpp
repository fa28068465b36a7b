// The window coordinator on virtual time with a recorded window and
// application: deferred and retried presentations, the hide to the background
// when this machine becomes the controlled one, close, title and display lines.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "support/LogCapture.h"
#include "support/ManualExecutor.h"
#include "support/TemporaryDirectory.h"
#include "support/fakes/FakeStartupServices.h"
#include "ui/AppModel.h"
#include "ui/RecordedWindow.h"
#include "ui/WindowCoordinator.h"

namespace kavro::test {
namespace {

using testing::ElementsAre;

class WindowCoordinatorTest : public testing::Test {
  protected:
    std::vector<std::string> lines() {
        std::vector<std::string> result;
        // "[INFO] [TAG] [main] message" without the thread field.
        static const std::regex thread("\\] \\[(main|bg)\\] ");
        for (const auto& line : log.lines()) result.push_back(std::regex_replace(line, thread, "] "));
        return result;
    }
    void configure() { coordinator->configureMainWindow(window, model, snapshot); }

    std::shared_ptr<ManualExecutor> executor = std::make_shared<ManualExecutor>();
    std::shared_ptr<RecordedApplication> application = std::make_shared<RecordedApplication>();
    std::shared_ptr<RecordedWindow> window = std::make_shared<RecordedWindow>();
    bool terminationAccepted = false;
    LogCapture log{true};
    std::shared_ptr<AppModel> model;
    RuntimeSnapshot snapshot = RuntimeSnapshot::initial();
    std::shared_ptr<WindowCoordinator> coordinator =
        WindowCoordinator::create(application, executor, [this] { return terminationAccepted; });
};

TEST_F(WindowCoordinatorTest, ManualLaunchBeforeTheWindowExistsPresentsItOnTheFirstConfiguration) {
    coordinator->requestInitialPresentation("manual-launch");
    EXPECT_EQ(coordinator->pendingPresentationReason(), "manual-launch");
    configure();
    EXPECT_TRUE(coordinator->didCompleteInitialPresentation());
    EXPECT_TRUE(window->visible);
    EXPECT_EQ(window->minimumSize, (Size{640, 360}));
    EXPECT_EQ(window->frame, (Rect{1448, 779, 1088, 612}));
    EXPECT_FALSE(coordinator->isHiddenToBackground());
    EXPECT_THAT(lines(),
                ElementsAre("[INFO] [WINDOW] initial presentation deferred reason=manual-launch",
                            "[INFO] [WINDOW][TITLE] value=Kavro  20260825.5 <--> 未连接",
                            "[INFO] [DISPLAY][RESOLUTION] local_res=5120x2880 scale=2.00 reason=configure",
                            "[INFO] [WINDOW][STARTUP] main window presented reason=manual-launch visible=1 "
                            "mini=0 key=1"));

    // Later passes move nothing, repeat no title and no display line; later requests do nothing.
    log.clear();
    window->frame = {1, 2, 3, 4};
    configure();
    coordinator->requestInitialPresentation("permission-revoked");
    EXPECT_EQ(window->frame, (Rect{1, 2, 3, 4}));
    EXPECT_TRUE(lines().empty());

    // A new peer version changes the title once.
    snapshot.peer.version = "v20260901.3 (win)";
    configure();
    configure();
    EXPECT_THAT(lines(), ElementsAre("[INFO] [WINDOW][TITLE] value=Kavro  20260825.5 <--> 20260901.3"));
}

TEST_F(WindowCoordinatorTest, SupervisedRetriesPresentFiveTimesTheFirstOneInitial) {
    application->window = window;
    coordinator->scheduleStartupPresentationRetries("supervised-login-autostart");
    executor->advance(0);
    executor->advance(0.35);
    executor->advance(0.65);
    executor->advance(1.5);
    executor->advance(2.5);
    EXPECT_THAT(
        lines(),
        ElementsAre(
            "[INFO] [WINDOW][STARTUP] main window presented reason=supervised-login-autostart-attempt-1 "
            "visible=1 mini=0 key=1",
            "[INFO] [TRAY] main window presented reason=supervised-login-autostart-attempt-2 visible=1 "
            "mini=0 key=1",
            "[INFO] [TRAY] main window presented reason=supervised-login-autostart-attempt-3 visible=1 "
            "mini=0 key=1",
            "[INFO] [TRAY] main window presented reason=supervised-login-autostart-attempt-4 visible=1 "
            "mini=0 key=1",
            "[INFO] [TRAY] main window presented reason=supervised-login-autostart-attempt-5 visible=1 "
            "mini=0 key=1"));
    // Rescheduling cancels what is pending; a retry without a window defers.
    application->window = nullptr;
    auto fresh = WindowCoordinator::create(application, executor, [] { return false; });
    fresh->scheduleStartupPresentationRetries("a");
    fresh->scheduleStartupPresentationRetries("b");
    log.clear();
    executor->advance(10);
    EXPECT_EQ(log.count("presentation retry deferred reason=a"), 0u);
    EXPECT_EQ(log.count("presentation retry deferred reason=b attempt="), 5u);
    EXPECT_EQ(fresh->pendingPresentationReason(), "b");
}

TEST_F(WindowCoordinatorTest, RemoteControllerBeforeTheFirstPresentationPresentsThenHides) {
    coordinator->scheduleStartupPresentationRetries("supervised-login-autostart");
    coordinator->requestAutoMinimize("remote-controller-connected");
    configure();
    EXPECT_TRUE(window->visible);
    executor->advance(0.34);
    EXPECT_TRUE(window->visible);
    executor->advance(0.02);
    EXPECT_FALSE(window->visible);
    EXPECT_TRUE(coordinator->isHiddenToBackground());
    executor->advance(10);  // the cancelled retries never bring it back
    EXPECT_FALSE(window->visible);
    const auto all = lines();
    const std::vector<std::string> expected = {
        "[INFO] [WINDOW][STARTUP] auto minimize deferred until initial presentation "
        "reason=remote-controller-connected",
        "[INFO] [WINDOW] initial presentation deferred reason=remote-connect-before-initial-presentation",
        "[INFO] [WINDOW][STARTUP] main window presented reason=remote-connect-before-initial-presentation "
        "visible=1 "
        "mini=0 key=1",
        "[INFO] [WINDOW] main window hidden-to-background reason=remote-controller-connected visible=0 "
        "dock_policy=accessory tray=1"};
    std::vector<std::string> found;
    for (const auto& line : all) {
        if (line.find("[WINDOW] ") != std::string::npos ||
            line.find("[WINDOW][STARTUP] ") != std::string::npos) {
            found.push_back(line);
        }
    }
    EXPECT_EQ(found, expected);

    // Once presented, a controller connecting hides at once; a user request shows it again.
    coordinator->presentMainWindow(window, "user-request", false);
    EXPECT_FALSE(coordinator->isHiddenToBackground());
    coordinator->requestAutoMinimize("remote-controller-connected");
    EXPECT_FALSE(window->visible);
}

TEST_F(WindowCoordinatorTest, HideWithoutAWindowWaitsForIt) {
    window->minimized = true;
    coordinator->hideMainWindowToBackground("remote-controller-connected");
    EXPECT_EQ(coordinator->pendingMinimizeReason(), "remote-controller-connected");
    configure();
    EXPECT_EQ(coordinator->pendingMinimizeReason(), std::nullopt);
    window->visible = true;
    executor->runPending();
    EXPECT_FALSE(window->visible);
    EXPECT_FALSE(window->minimized);  // hidden, never left minimised
    EXPECT_TRUE(log.contains(
        "background hide deferred: main window not available reason=remote-controller-connected"));
}

TEST_F(WindowCoordinatorTest, CloseHidesUntilTerminationIsAccepted) {
    configure();
    window->visible = true;
    EXPECT_FALSE(coordinator->windowShouldClose(window));
    EXPECT_FALSE(window->visible);
    EXPECT_FALSE(coordinator->isHiddenToBackground());
    terminationAccepted = true;
    EXPECT_TRUE(coordinator->windowShouldClose(window));
    EXPECT_TRUE(log.contains("close allowed reason=system termination"));
}

TEST_F(WindowCoordinatorTest, DisplayLinesOnlyWhenTheSignatureChanges) {
    configure();
    log.clear();
    window->screen_ = ScreenDescription{{0, 0, 1920, 1080}, {0, 0, 1920, 1050}, 1.0, Size{1920, 1080}};
    coordinator->windowDidChangeScreen(window);
    coordinator->windowDidChangeScreen(window);
    window->screen_->backingScaleFactor = 2.0;
    window->screen_->modePixelSize = Size{3840, 2160};
    coordinator->windowDidChangeBackingProperties(window);
    window->screen_ = std::nullopt;
    coordinator->windowDidChangeScreen(window);
    EXPECT_THAT(log.messages("DISPLAY][RESOLUTION"),
                ElementsAre("local_res=1920x1080 scale=1.00 reason=screen_changed",
                            "local_res=3840x2160 scale=2.00 reason=backing_changed"));
}

TEST_F(WindowCoordinatorTest, FullScreenIsPublishedOnTheModel) {
    TemporaryDirectory home;
    ScopedEnvironment homeVariable{"HOME", home.path().c_str()};
    model = std::make_shared<AppModel>(AppModelDependencies{std::make_shared<FakeStartupServices>()});
    configure();
    coordinator->windowDidEnterFullScreen();
    EXPECT_TRUE(model->isFullScreen.get());
    coordinator->windowDidExitFullScreen();
    EXPECT_FALSE(model->isFullScreen.get());
    model.reset();
    coordinator->windowDidEnterFullScreen();  // the model is gone: nothing happens
}

TEST_F(WindowCoordinatorTest, ItsOwnPresentationsWaitForTheDesktopsDialogAPersonsRequestDoesNot) {
    // A supervised restart asks the portal, whose dialog opens while the retries run.
    bool dialogOpen = true;
    coordinator->setDesktopQueries({[&] { return dialogOpen; }, {}});
    application->window = window;
    coordinator->scheduleStartupPresentationRetries("supervised-login-autostart");
    executor->advance(10);
    EXPECT_TRUE(window->calls.empty()) << testing::PrintToString(window->calls);
    EXPECT_EQ(application->activations, 0);
    EXPECT_EQ(log.count("main window presentation waits for the desktop's dialog reason="), 5u);
    // Answered: presented once, as the initial presentation the first retry was.
    dialogOpen = false;
    executor->advance(WindowCoordinator::dialogCheckSeconds);
    EXPECT_EQ(window->calls, std::vector<std::string>{"show"});
    EXPECT_TRUE(coordinator->didCompleteInitialPresentation());
    EXPECT_THAT(
        log.messages("WINDOW][STARTUP"),
        ElementsAre("main window presented reason=supervised-login-autostart-attempt-5 visible=1 mini=0 "
                    "key=1"));
    executor->advance(10);
    EXPECT_EQ(window->calls.size(), 1u);

    // A person asks while a dialog is open: the window comes at once.
    dialogOpen = true;
    coordinator->presentMainWindowOnRequest();
    EXPECT_EQ(window->calls.size(), 2u);
    // A presentation still waiting when this machine becomes the controlled one never brings it back.
    coordinator->scheduleStartupPresentationRetries("supervisor-repair-login");
    executor->advance(0);
    coordinator->requestAutoMinimize("remote-controller-connected");
    dialogOpen = false;
    executor->advance(10);
    EXPECT_FALSE(window->visible);
    EXPECT_EQ(window->calls.back(), "hide");
}

TEST_F(WindowCoordinatorTest, AfterAControlledSessionTheWindowComesBackWhereNoStatusAreaCouldBringIt) {
    struct Case {
        bool statusArea;
        bool shownAfterTheSession;
    };
    for (const Case c : {Case{true, false}, Case{false, true}}) {
        SCOPED_TRACE(c.statusArea ? "status area" : "no status area");
        auto shown = std::make_shared<RecordedWindow>();
        auto coordinator = WindowCoordinator::create(application, executor, [] { return false; });
        coordinator->setDesktopQueries({{}, [&] { return c.statusArea; }});
        RuntimeSnapshot state = RuntimeSnapshot::initial();
        coordinator->requestInitialPresentation("manual-launch");
        coordinator->configureMainWindow(shown, model, state);
        ASSERT_TRUE(shown->visible);

        state.session = SessionState::connectedControlled;
        state.role = SessionRole::controlled;
        coordinator->configureMainWindow(shown, model, state);
        coordinator->requestAutoMinimize("remote-controller-connected");
        state.session = SessionState::disconnecting;
        coordinator->configureMainWindow(shown, model, state);
        EXPECT_FALSE(shown->visible);

        state.session = SessionState::peerFound;
        state.role = SessionRole::none;
        coordinator->configureMainWindow(shown, model, state);
        EXPECT_EQ(shown->visible, c.shownAfterTheSession);
        EXPECT_EQ(coordinator->isHiddenToBackground(), !c.shownAfterTheSession);
        // A window the person closed stays closed after the next session too.
        shown->hide();
        coordinator->configureMainWindow(shown, model, state);
        EXPECT_FALSE(shown->visible);
    }
}

}  // namespace
}  // namespace kavro::test
