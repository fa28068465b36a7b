// The application delegate: its launch steps and lines, the tray item's
// installation, the three ways the process ends, the presentation repair and
// the activation deadline of a supervised launch, with a composition root
// whose sockets are stand-ins.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "startup/StartupMarkers.h"
#include "support/LogCapture.h"
#include "support/ManualExecutor.h"
#include "support/TemporaryDirectory.h"
#include "support/fakes/FakeApplicationActivation.h"
#include "support/fakes/FakeDistributedNotificationCenter.h"
#include "support/fakes/FakeStartupServices.h"
#include "support/fakes/FakeSystemNotificationCenter.h"
#include "ui/AppDelegate.h"
#include "ui/AppModel.h"
#include "ui/RecordedWindow.h"
#include "ui/UITestEnvironment.h"

namespace kavro::test {
namespace {

using testing::Contains;
using testing::ElementsAre;
using testing::HasSubstr;

class Tray final : public TrayStatusItem {};

class AppDelegateTest : public testing::Test {
  protected:
    std::shared_ptr<AppDelegate> make(bool withTray = true) {
        AppDelegateDependencies dependencies;
        dependencies.coordinator = coordinator;
        dependencies.platform = uiTestPlatform();
        dependencies.platform.systemNotifications = systemNotifications;
        dependencies.platform.distributedNotifications = distributedNotifications;
        dependencies.platform.applicationActivation = activation;
        dependencies.startupServices = startupServices;
        // The start-up jobs run when the test runs the main executor.
        dependencies.startupJobs = StartupJobQueue::create(main.shared(), main.shared());
        if (withTray) {
            dependencies.makeTray = [this](const std::shared_ptr<AppModel>&,
                                           const std::shared_ptr<AppEnvironment>&) {
                ++traysMade;
                return std::make_unique<Tray>();
            };
        }
        dependencies.requestTermination = [this] { ++terminationRequests; };
        dependencies.exitImmediately = [this] { ++exits; };
        dependencies.isSupervised = [this] { return supervised; };
        dependencies.uptime = [this] { return uptime; };
        return AppDelegate::create(std::move(dependencies));
    }
    std::vector<std::string> messages(const std::string& tag) { return log.messages(tag); }
    // A composition root in mode ui whose sockets and queues are stand-ins.
    std::shared_ptr<AppEnvironment> makeEnvironment() {
        return AppEnvironment::create(AppEnvironmentMode::userInterface, std::nullopt, uiTestPlatform(),
                                      uiTestEnvironmentDependencies(main.shared()));
    }

    TemporaryDirectory home;
    ScopedEnvironment homeVariable{"HOME", home.path().c_str()};
    ScopedManualMainExecutor main;
    LogCapture log{true};
    std::shared_ptr<RecordedApplication> application = std::make_shared<RecordedApplication>();
    std::shared_ptr<WindowCoordinator> coordinator =
        WindowCoordinator::create(application, main.shared(), [] { return false; });
    std::shared_ptr<FakeSystemNotificationCenter> systemNotifications =
        std::make_shared<FakeSystemNotificationCenter>();
    std::shared_ptr<FakeDistributedNotificationCenter> distributedNotifications =
        std::make_shared<FakeDistributedNotificationCenter>();
    std::shared_ptr<FakeApplicationActivation> activation = std::make_shared<FakeApplicationActivation>();
    std::shared_ptr<FakeStartupServices> startupServices = std::make_shared<FakeStartupServices>();
    std::shared_ptr<AppModel> model = std::make_shared<AppModel>(AppModelDependencies{startupServices});
    std::shared_ptr<AppEnvironment> environment = makeEnvironment();
    int traysMade = 0;
    int terminationRequests = 0;
    int exits = 0;
    bool supervised = false;
    double uptime = 100;
};

TEST_F(AppDelegateTest, FirstAndLaterAttachInstallTheTrayOnce) {
    auto delegate = make();
    delegate->attach(model, environment, "main-window-onAppear");
    delegate->attach(model, environment, "applicationDidFinishLaunching");
    EXPECT_EQ(traysMade, 1);
    EXPECT_THAT(messages("STARTUP][TRAY_DIAG"),
                ElementsAre("action=wait reason=environment-nil source=property-ready active=1 windows=0",
                            "action=install-begin source=property-ready active=1 windows=0 activation=0",
                            "action=install-complete source=property-ready installed=1",
                            "action=skip reason=already-installed source=main-window-onAppear",
                            "action=skip reason=already-installed source=property-ready",
                            "action=skip reason=already-installed source=property-ready",
                            "action=skip reason=already-installed source=applicationDidFinishLaunching"));
    EXPECT_THAT(
        messages("STARTUP][UI_DIAG"),
        ElementsAre("stage=UI:S00B runtime-attached source=main-window-onAppear model_was_nil=1 "
                    "environment_was_nil=1 tray=1",
                    "stage=UI:S00B runtime-attached source=applicationDidFinishLaunching model_was_nil=0 "
                    "environment_was_nil=0 tray=1"));
}

TEST_F(AppDelegateTest, TheActivationValueSaysWhetherTheWindowIsHiddenToTheTray) {
    auto window = std::make_shared<RecordedWindow>();
    application->window = window;
    coordinator->requestInitialPresentation("manual-launch");
    coordinator->hideMainWindowToBackground("remote-controller-connected");
    auto delegate = make();
    delegate->attach(model, environment, "applicationDidFinishLaunching");
    EXPECT_THAT(messages("STARTUP][TRAY_DIAG"),
                Contains(testing::AllOf(testing::StartsWith("action=install-begin "),
                                        testing::EndsWith(" activation=1"))));
}

TEST_F(AppDelegateTest, LaunchStepsInOrder) {
    supervised = true;
    auto delegate = make(false);
    delegate->applicationDidFinishLaunching(model, environment);
    const int pid = ::getpid();
    EXPECT_THAT(
        messages("STARTUP][UI_DIAG"),
        ElementsAre(
            "stage=UI:S00A app-delegate-did-finish-enter active=1 windows=0 activation=0 supervised=1",
            "stage=UI:S00B supervised-activation-requested=1",
            "stage=UI:S00B runtime-attached source=applicationDidFinishLaunching model_was_nil=1 "
            "environment_was_nil=1 tray=0",
            HasSubstr("stage=UI:S01 process-ready pid=" + std::to_string(pid) + " supervised=1 bundle="),
            "stage=UI:S02 previous-loginwindow-status unavailable=1"));
    EXPECT_THAT(messages("STARTUP][TRAY_DIAG"),
                Contains("action=skip reason=tray-not-built source=property-ready"));
    EXPECT_THAT(messages("STARTUP][UI"),
                Contains("gui did finish launching pid=" + std::to_string(pid) + " supervised=1"));
    EXPECT_EQ(application->activations, 1);
    EXPECT_EQ(readGUIInstancePID(std::nullopt), pid);
    EXPECT_DOUBLE_EQ(delegate->startupPresentationDeadlineUptime(), 115);
    EXPECT_EQ(systemNotifications->observerCount(), 1u);
    EXPECT_EQ(distributedNotifications->observerCount(), 1u);

    // Nothing of the maintenance has run yet: it comes 1.5 s later, as a start-up job.
    main->advance(1.4);
    EXPECT_TRUE(startupServices->calls.empty());
    // The supervised retries are scheduled: with no window they defer.
    main->advance(4.6);
    EXPECT_EQ(log.count("presentation retry deferred reason=supervised-login-autostart attempt="), 5u);

    EXPECT_THAT(
        messages("STARTUP][UI_DIAG"),
        testing::IsSupersetOf(std::vector<std::string>{
            "stage=UI:S03 service-maintenance begin",
            "stage=UI:S04 service-maintenance-result enabled=0 requires_approval=0 daemon=not-registered "
            "loginwindow=not-registered agent=not-registered usb=not-registered session=not-registered"}));
    EXPECT_THAT(startupServices->calls,
                ElementsAre("register-usb-server", "unregister-session-server", "default-policy"));
    EXPECT_THAT(messages("STARTUP][STATUS"), Contains(HasSubstr("enabled=0 approval=0 marker=")));
}

TEST_F(AppDelegateTest, TheProcessEnds) {
    auto delegate = make();
    delegate->attach(model, environment, "test");

    // A terminate request without the quit marker of this boot: at once, the marker stays.
    writeGUIInstanceMarker(::getpid(), false);
    EXPECT_FALSE(delegate->applicationShouldTerminate());
    EXPECT_EQ(exits, 1);
    EXPECT_THAT(messages("STARTUP][UI"),
                Contains("external/system termination request action=immediate-exit-no-kvm-wait"));

    // Termination signals.
    delegate->handleTerminationSignal(15);
    EXPECT_EQ(exits, 2);
    EXPECT_THAT(messages("STARTUP][UI"),
                Contains("termination signal=15 action=immediate-exit-no-main-runloop"));

    // The machine powers off: the system termination marker blocks the supervisor's relaunch.
    auto launched = make(false);
    launched->applicationDidFinishLaunching(model, environment);
    systemNotifications->post(platform::SystemNotification::willPowerOff);
    EXPECT_EQ(exits, 3);
    EXPECT_TRUE(hasSystemTerminationMarkerForCurrentBoot(std::nullopt));
    EXPECT_THAT(messages("STARTUP][UI"),
                Contains("system power off notification action=fast-exit supervisor_relaunch=blocked"));

    // The user's quit: accepted, and will-terminate stops the composition root in order.
    environment->start(false);
    model->requestApplicationQuit();
    log.clear();
    EXPECT_TRUE(launched->applicationShouldTerminate());
    EXPECT_TRUE(launched->terminationAccepted());
    launched->applicationWillTerminate();
    EXPECT_FALSE(environment->isStarted());
    EXPECT_THAT(messages("APP"), Contains("stop complete mode=ui"));
    EXPECT_EQ(exits, 3);
    EXPECT_EQ(systemNotifications->observerCount(), 0u);
    EXPECT_EQ(distributedNotifications->observerCount(), 0u);
    EXPECT_THAT(messages("STARTUP][UI"),
                testing::IsSupersetOf(std::vector<std::string>{
                    "termination accepted reason=explicit user application quit system_poweroff=0 "
                    "action=terminate-now",
                    "gui will terminate pid=" + std::to_string(::getpid()) + " user_requested=1"}));
    EXPECT_EQ(readGUIInstancePID(std::nullopt), std::nullopt);
}

TEST_F(AppDelegateTest, PresentationRepairAndActivationDeadline) {
    supervised = true;
    auto delegate = make(false);
    delegate->applicationDidFinishLaunching(model, environment);
    main->advance(6);
    log.clear();

    distributedNotifications->post(startupPresentationRepairNotification, {});
    main->runPending();
    main->advance(6);
    EXPECT_THAT(messages("STARTUP][UI"),
                ElementsAre("startup presentation repair request received reason=ui-supervisor"));
    EXPECT_EQ(log.count("presentation retry deferred reason=supervisor-repair-ui-supervisor attempt="), 5u);

    // Activated within 15 s of launching: retries; later only the line.
    log.clear();
    uptime = 110;
    delegate->applicationDidBecomeActive();
    main->advance(6);
    EXPECT_EQ(log.count("reason=aqua-session-became-active"), 5u);
    uptime = 120;
    log.clear();
    delegate->applicationDidBecomeActive();
    main->advance(6);
    EXPECT_THAT(log.messages("STARTUP][UI_DIAG"),
                ElementsAre("stage=UI:S06 did-become-active tray=0 model=1 environment=1 windows=0"));
    EXPECT_EQ(log.count("aqua-session-became-active"), 0u);

    // Once presented, a repair only logs.
    application->window = std::make_shared<RecordedWindow>();
    coordinator->requestInitialPresentation("manual-launch");
    log.clear();
    distributedNotifications->post(startupPresentationRepairNotification, {{"reason", "login"}});
    main->runPending();
    EXPECT_THAT(
        log.messages("WINDOW][STARTUP"),
        ElementsAre("presentation repair ignored already_presented=1 reason=supervisor-repair-login"));
}

// A second start's request shows the hidden window as the tray's left click does, on the main thread;
// from the end of the launch until the process ends.
TEST_F(AppDelegateTest, ASecondStartShowsTheWindowWhileTheApplicationRuns) {
    auto delegate = make(false);
    EXPECT_FALSE(activation->isServing());
    delegate->applicationDidFinishLaunching(model, environment);
    ASSERT_TRUE(activation->isServing());

    // No window yet: only the warning.
    log.clear();
    ASSERT_TRUE(activation->request({4242}));
    EXPECT_TRUE(log.messages("STARTUP][UI").empty()) << "handled before the main thread ran";
    main->runPending();
    EXPECT_THAT(messages("STARTUP][UI"),
                ElementsAre("activation request received sender_pid=4242 "
                            "startup_id=0 activation_token=0 action=show-main-window"));
    EXPECT_THAT(messages("TRAY"), ElementsAre("show main window failed: main window not available"));

    auto window = std::make_shared<RecordedWindow>();
    application->window = window;
    coordinator->requestInitialPresentation("manual-launch");
    window->hide();
    log.clear();
    // What the second start's launcher gave it goes to the window, which asks the window manager itself.
    const platform::ActivationData launch{"xfce4-panel-7-host_TIME123456", "mutter-token-1"};
    const int activationsBefore = application->activations;
    ASSERT_TRUE(activation->request({0, launch}));
    main->runPending();
    EXPECT_TRUE(window->visible);
    EXPECT_EQ(window->activations.back(), launch);
    EXPECT_EQ(application->activations, activationsBefore);
    EXPECT_THAT(messages("STARTUP][UI"),
                ElementsAre("activation request received sender_pid=- "
                            "startup_id=1 activation_token=1 action=show-main-window"));
    EXPECT_THAT(messages("TRAY"),
                ElementsAre(HasSubstr("main window presented reason=user-request visible=1")));

    environment->start(false);
    model->requestApplicationQuit();
    ASSERT_TRUE(delegate->applicationShouldTerminate());
    delegate->applicationWillTerminate();
    EXPECT_FALSE(activation->isServing());
}

}  // namespace
}  // namespace kavro::test
