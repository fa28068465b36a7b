#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "base/Paths.h"
#include "discovery/ControlListenerReadyAddress.h"
#include "input/CaptureFakes.h"
#include "input/InputFakes.h"
#include "input/InputInjector.h"
#include "input/hid/HIDFrames.h"
#include "platform/HostNames.h"
#include "platform/UserDefaults.h"
#include "platform/linux/LinuxPlatformServices.h"
#include "session/AppEnvironment.h"
#include "session/AppEnvironmentInspector.h"
#include "session/SessionFakes.h"
#include "support/LogCapture.h"
#include "support/ManualExecutor.h"
#include "support/TemporaryDirectory.h"
#include "support/fakes/FakeAudioOutput.h"
#include "support/fakes/FakeCapturePlatform.h"
#include "support/fakes/FakeClipboardTransport.h"
#include "support/fakes/FakeHidrawSysfs.h"
#include "support/fakes/FakeHostNames.h"
#include "support/fakes/FakeInputEventPoster.h"
#include "support/fakes/FakeLoginWindowEventSystem.h"
#include "support/fakes/FakeNetworkInterfaceProvider.h"
#include "support/fakes/FakePasteboard.h"
#include "support/fakes/FakePermissionProbes.h"
#include "support/fakes/FakeSocketCalls.h"
#include "support/fakes/FakeSystemAudioCapture.h"
#include "support/fakes/FakeSystemNotificationCenter.h"
#include "support/fakes/FakeUSBDeviceRegistry.h"
#include "support/fakes/FakeUserNotificationCenter.h"
#include "support/fakes/FakeVirtualScreenEventTap.h"
#include "wire/FileOfferPayload.h"

namespace kavro::test {
namespace {

using testing::HasSubstr;

class AppEnvironmentTest : public testing::Test {
  protected:
    AppEnvironmentTest() { displays->setSingleDisplay(1, 1920, 1080); }

    // Started on the link kvlink0 (10.77.0.1), then asked over TCP by the peer 10.77.0.2 to be controlled.
    static void startAndReceiveControlRequest(const std::shared_ptr<AppEnvironment>& environment) {
        DiscoveryInventorySnapshot inventory;
        inventory.localInterface =
            LocalNetworkInterfaceSnapshot{"kvlink0", "kvlink0", "10.77.0.1", "255.255.255.0", 3};
        environment->runtimeStore()->applyDiscoveryInventory(inventory);
        environment->start(false);
        const auto& session = inspect(environment).sessionController();
        session->handleControlMessage(
            IncomingControlEnvelope{
                "10.77.0.2",
                DiscoveryControlMessage{DiscoveryControlMessage::ControlRequest{
                    PeerIdentity{"ROVU-MAC-peer", "peer", "20260825.5", true},
                    ControllerVideoRequest{0, 0, 30, 80000000, VideoQualityMode::standard, 1, true}}}},
            "tcp");
    }

    std::shared_ptr<AppEnvironment> make(AppEnvironmentMode mode,
                                         std::optional<std::string> suffix = "AB12CD34EF56") {
        AppEnvironmentDependencies dependencies;
        dependencies.session.makeControlChannel = [this](ControlService::MessageHandler) { return control; };
        dependencies.session.displayTopology = [] { return std::string("1:0,0:1920x1080:1"); };
        dependencies.discovery.queue = discoveryQueue;
        dependencies.discovery.interfaceProvider = interfaces;
        dependencies.discovery.sockets = discoverySockets;
        dependencies.discovery.saveInterface = [](const NetworkInterfaceCandidate&) {};
        dependencies.videoPipelines = [this](const std::shared_ptr<RuntimeStore>&,
                                             const VideoChannelHooks& given,
                                             const platform::PlatformServices&) {
            hooks = given;
            return VideoPipelines{video, controlledVideo, nullptr};
        };
        // Never a real client: the tests connect to link addresses from the host's namespace.
        dependencies.inputServices = {inputClient, systemEmulator ? nullptr : hidWorker};
        dependencies.controlledInputServices.server = controlledInputServer;
        if (injectorQueue) {
            dependencies.controlledInputServices.injector =
                InputInjector::create(InputInjectionMode::normal, eventPoster, injectorQueue);
        }
        if (transferWorker) dependencies.fileTransferServices.workerQueue = transferWorker;
        dependencies.diagnosticsExecutor = main.shared();
        dependencies.clipboardTransport = std::make_shared<FakeClipboardTransport>();
        dependencies.windowDisplayID = [this] { return windowDisplay; };
        dependencies.usbServerBridge = bridge;
        dependencies.requestInitialPresentation = [this](const std::string& reason) {
            presentations.push_back(reason);
        };
        dependencies.requestAutoMinimize = [this](const std::string& reason) {
            minimizations.push_back(reason);
        };
        dependencies.virtualScreenServices =
            VirtualScreenServices{virtualScreenTaps.factory(), std::make_shared<FakeGlobalPointer>(),
                                  virtualScreenDisplays,       std::make_shared<FakePermissionProbes>(),
                                  virtualScreenDefaults,       main.shared()};
        platform::PlatformServices platform = platform::makeLinuxPlatformServices();
        platform.hostNames = hostNames;
        platform.permissionProbes = std::make_shared<FakePermissionProbes>(true, false);
        platform.inputEventPoster = eventPoster;
        platform.systemNotifications = systemNotifications;
        platform.userNotifications = userNotifications;
        platform.displays = displays;
        platform.usbDevices = usbDevices;
        platform.audioCapture = audioCapture;
        platform.audioOutput = audioOutput;
        platform.sockets = discoverySockets;
        platform.pasteboard = pasteboard;
        platform.loginWindowEvents = loginWindowKeys;
        platform.loginWindowPointerEvents = loginWindowPointer;
        return AppEnvironment::create(mode, suffix, platform, dependencies);
    }

    TemporaryDirectory home;
    ScopedEnvironment homeVariable{"HOME", home.path().c_str()};
    ScopedEnvironment suffixVariable{"KAVRO_PEER_ID_SUFFIX", nullptr};
    ScopedManualMainExecutor main;
    LogCapture log{true};
    std::shared_ptr<ManualExecutor> discoveryQueue = std::make_shared<ManualExecutor>();
    std::shared_ptr<FakeNetworkInterfaceProvider> interfaces =
        std::make_shared<FakeNetworkInterfaceProvider>();
    std::shared_ptr<FakeSocketCalls> discoverySockets = std::make_shared<FakeSocketCalls>();
    std::shared_ptr<FakeControlChannel> control = std::make_shared<FakeControlChannel>();
    std::shared_ptr<FakeControllerVideo> video = std::make_shared<FakeControllerVideo>();
    std::shared_ptr<FakeControlledVideo> controlledVideo = std::make_shared<FakeControlledVideo>();
    std::shared_ptr<FakeSystemAudioCapture> audioCapture = std::make_shared<FakeSystemAudioCapture>();
    std::shared_ptr<FakeAudioOutput> audioOutput = std::make_shared<FakeAudioOutput>();
    VideoChannelHooks hooks;
    std::shared_ptr<FakeInputClient> inputClient = std::make_shared<FakeInputClient>();
    std::shared_ptr<FakeHIDAsyncWorker> hidWorker = std::make_shared<FakeHIDAsyncWorker>();
    std::shared_ptr<FakeInputServer> controlledInputServer = std::make_shared<FakeInputServer>();
    std::shared_ptr<FakeInputEventPoster> eventPoster = std::make_shared<FakeInputEventPoster>();
    // The greeter's event system, one connection for keys and one for the pointer.
    std::shared_ptr<FakeLoginWindowEventSystem> loginWindowKeys =
        std::make_shared<FakeLoginWindowEventSystem>();
    std::shared_ptr<FakeLoginWindowEventSystem> loginWindowPointer =
        std::make_shared<FakeLoginWindowEventSystem>();
    // Set before make: the controlled injector's queue and the file transfer's worker run on virtual time.
    std::shared_ptr<ManualExecutor> injectorQueue;
    std::shared_ptr<ManualExecutor> transferWorker;
    std::shared_ptr<FakePasteboard> pasteboard = std::make_shared<FakePasteboard>();
    bool systemEmulator = false;  // the environment's own emulator worker instead of the fake
    std::shared_ptr<FakeUSBServerBridge> bridge = std::make_shared<FakeUSBServerBridge>();
    std::vector<std::string> presentations;
    std::vector<std::string> minimizations;
    std::shared_ptr<FakeSystemNotificationCenter> systemNotifications =
        std::make_shared<FakeSystemNotificationCenter>();
    std::shared_ptr<FakeUserNotificationCenter> userNotifications =
        std::make_shared<FakeUserNotificationCenter>();
    std::shared_ptr<FakeUSBDeviceRegistry> usbDevices = std::make_shared<FakeUSBDeviceRegistry>();
    std::optional<uint32_t> windowDisplay;
    std::shared_ptr<const platform::HostNameSource> hostNames = std::make_shared<FakeHostNames>("studio");
    std::shared_ptr<FakeDisplayServices> displays = std::make_shared<FakeDisplayServices>();
    FakeVirtualScreenEventTaps virtualScreenTaps;
    std::shared_ptr<FakeDisplayServices> virtualScreenDisplays = std::make_shared<FakeDisplayServices>();
    platform::UserDefaults virtualScreenDefaults{home.file("virtual-screen-defaults.json")};
};

TEST_F(AppEnvironmentTest, StartAndStopByMode) {
    struct Case {
        AppEnvironmentMode mode;
        std::string modeLine;  // what only this mode writes at start
        bool diagnostics;
    };
    const std::vector<Case> cases = {
        {AppEnvironmentMode::userInterface,
         "[INFO] [STARTUP][HANDOFF] [bg] desktop ownership=ui session_server=disabled usb_root=on-demand",
         true},
        {AppEnvironmentMode::loginWindowHelper,
         "[INFO] [STARTUP][LOGINWINDOW] [bg] controlled pipeline start permission=screen=granted "
         "accessibility=required",
         false},
        {AppEnvironmentMode::sessionServerUser,
         "[INFO] [SERVER][SESSION] [bg] controlled pipeline start permission=screen=granted", false},
        {AppEnvironmentMode::bootService,
         "[INFO] [STARTUP][BOOT] [bg] controlled pipeline start permission=", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(rawString(c.mode));
        *control = FakeControlChannel();
        auto environment = make(c.mode);
        log.clear();
        environment->stop();  // before any start: nothing
        EXPECT_TRUE(log.lines().empty());

        environment->start(false);
        environment->start(false);
        EXPECT_TRUE(environment->isStarted());
        EXPECT_EQ(control->starts, 1);
        EXPECT_TRUE(inspect(environment).discoveryController()->isStarted());
        EXPECT_EQ(log.count("[APP] [bg] start version=20260825.5 pid="), 1u);
        EXPECT_TRUE(log.contains(" mode=" + rawString(c.mode) + " bundle="))
            << testing::PrintToString(log.lines());
        EXPECT_TRUE(log.contains(c.modeLine)) << testing::PrintToString(log.lines());
        EXPECT_EQ(log.contains("[DIAG] [bg] controller start"), c.diagnostics);
        EXPECT_EQ(inspect(environment).diagnosticsController().isStarted(), c.diagnostics);
        if (!c.diagnostics) {
            // The background modes store the permission state, the interface's report stays as built.
            EXPECT_EQ(environment->runtimeStore()->snapshot().permission, PermissionState::required);
            EXPECT_TRUE(log.contains(" display="));
        }

        environment->stop();
        environment->stop();
        EXPECT_FALSE(environment->isStarted());
        EXPECT_EQ(control->stops, 1);
        EXPECT_FALSE(inspect(environment).discoveryController()->isStarted());
        EXPECT_EQ(log.count("stop complete mode=" + rawString(c.mode)), 1u);
        EXPECT_EQ(log.contains("[DIAG] [bg] controller stop"), c.diagnostics);
        EXPECT_EQ(environment->usbServerStatus.get(), KAVROUSBServerStatus::offline());
        EXPECT_EQ(environment->sessionServerStatus.get(), KAVROSessionServerStatus::offline());

        // Start after stop runs the whole start again.
        environment->start(false);
        EXPECT_EQ(control->starts, 2);
        environment->stop();
    }
}

TEST_F(AppEnvironmentTest, DesktopHidesItsWindowWhenARemoteControllerConnects) {
    for (AppEnvironmentMode mode :
         {AppEnvironmentMode::userInterface, AppEnvironmentMode::sessionServerUser}) {
        minimizations.clear();
        auto environment = make(mode);
        auto store = environment->runtimeStore();
        startAndReceiveControlRequest(environment);
        hooks.firstFrameSent(store->snapshot().generation);
        ASSERT_EQ(store->snapshot().session, SessionState::connectedControlled);
        EXPECT_EQ(minimizations, mode == AppEnvironmentMode::userInterface
                                     ? std::vector<std::string>{"remote-controller-connected"}
                                     : std::vector<std::string>{});
        environment->stop();
    }
}

// The login-window helper's injector takes keys through one connection to the greeter and the pointer
// through the other; the main display is this process's display.
TEST_F(AppEnvironmentTest, LoginWindowHelperPostsKeysAndPointerToTheGreeter) {
    loginWindowPointer->openTarget.pid = ::getpid();  // a process that lives
    eventPoster->frame = {{0, 0, 800, 600}, 800, 600};
    auto environment = make(AppEnvironmentMode::loginWindowHelper);
    const auto injector = inspect(environment).controlledInputSessionController()->injector();
    ASSERT_EQ(injector->mode(), InputInjectionMode::loginWindow);
    const SessionGeneration generation(4);
    injector->start(generation);
    injector->enqueue({1, 400, 300, 0, 0}, generation);
    injector->enqueue({3, 0, 0, 120, 0}, generation);
    injector->enqueue({4, 0x1E, 0, 0x41, 1}, generation);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while ((loginWindowPointer->postedCount() < 2 || loginWindowKeys->postedCount() < 1) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const auto pointer = loginWindowPointer->takePosted();
    ASSERT_EQ(pointer.size(), 2u);
    EXPECT_EQ(pointer[0].type, platform::InputEventType::mouseMoved);
    EXPECT_EQ(pointer[0].x, 400);
    EXPECT_EQ(pointer[0].y, 300);
    EXPECT_EQ(pointer[1].type, platform::InputEventType::scrollWheel);
    EXPECT_EQ(pointer[1].scrollLines, 1);
    const auto keys = loginWindowKeys->takePosted();
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(keys[0].type, platform::InputEventType::keyDown);
    EXPECT_THAT(eventPoster->take(), testing::IsEmpty());
    injector->stop("test done");
}

TEST_F(AppEnvironmentTest, LoginWindowHelperProfileAndLines) {
    auto environment = make(AppEnvironmentMode::loginWindowHelper);
    EXPECT_EQ(inspect(environment).pipelineCoordinator()->controlledProfile(),
              ControlledPipelineProfile::loginWindowMinimal);
    EXPECT_EQ(inspect(make(AppEnvironmentMode::sessionServerUser)).pipelineCoordinator()->controlledProfile(),
              ControlledPipelineProfile::full);

    environment = make(AppEnvironmentMode::loginWindowHelper);
    auto store = environment->runtimeStore();
    startAndReceiveControlRequest(environment);
    ASSERT_EQ(store->snapshot().session, SessionState::connectingControlled);
    hooks.firstFrameSent(store->snapshot().generation);
    EXPECT_EQ(store->snapshot().session, SessionState::connectedControlled);
    EXPECT_TRUE(
        log.contains("[STARTUP][LOGINWINDOW] [bg] remote controller connected while background controlled "
                     "service owns session"));
    EXPECT_TRUE(
        log.contains("stage=LOGIN:S09_CONTROLLED remote-controller-connected waiting=first-video-frame"));
    EXPECT_TRUE(log.contains(
        "stage=LOGIN:S10 first-video-frame-sent generation=1 result=remote-login-screen-visible"));
    EXPECT_TRUE(log.contains(
        "controlled channels started generation=1 profile=loginwindow-minimal channels=video,input"));

    // The line is written even when the environment is gone.
    environment->stop();
    const auto firstFrameSent = hooks.firstFrameSent;
    environment.reset();
    log.clear();
    firstFrameSent(SessionGeneration(7));
    EXPECT_TRUE(log.contains(
        "stage=LOGIN:S10 first-video-frame-sent generation=7 result=remote-login-screen-visible"));
}

TEST_F(AppEnvironmentTest, StoredQualityWish) {
    struct Case {
        std::optional<Json> stored;
        VideoQualityMode mode;
    };
    const std::vector<Case> cases = {
        {Json(1), VideoQualityMode::ultra},         {Json(0), VideoQualityMode::standard},
        {std::nullopt, VideoQualityMode::standard}, {Json(2), VideoQualityMode::standard},
        {Json("1"), VideoQualityMode::standard},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored ? c.stored->dump() : "absent");
        auto defaults = platform::UserDefaults::standard();
        if (c.stored) {
            ASSERT_TRUE(defaults.setValue("kavro.video.qualityMode", *c.stored));
        } else {
            defaults.remove("kavro.video.qualityMode");
        }
        auto environment = make(AppEnvironmentMode::userInterface);
        EXPECT_EQ(environment->videoQualityMode.get(), c.mode);
        EXPECT_EQ(inspect(environment).sessionController()->desiredVideoQuality(), c.mode);
    }
}

TEST_F(AppEnvironmentTest, IdentityNamesAreSanitised) {
    hostNames = std::make_shared<FakeHostNames>("a;b=c\nd\re");
    auto environment = make(AppEnvironmentMode::userInterface, "ab12cd34ef56gh");
    EXPECT_EQ(inspect(environment).localIdentity(),
              (PeerIdentity{"ROVU-MAC-a_b_c_d_e-AB12CD34EF56", "a_b_c_d_e", "20260825.5", true}));
    EXPECT_EQ(inspect(environment).sessionController()->localIdentity(),
              inspect(environment).localIdentity());
}

TEST_F(AppEnvironmentTest, MainButton) {
    auto environment = make(AppEnvironmentMode::userInterface);
    auto store = environment->runtimeStore();
    environment->start(false);
    DiscoveredPeerSnapshot peer;
    peer.id = "ROVU-MAC-peer";
    peer.name = "peer";
    peer.ipAddress = "10.77.0.2";
    peer.ports = DiscoveryAdvertisedPorts{6000, 5000, 7001, 5002, 5003};
    DiscoveryInventorySnapshot inventory;
    inventory.localInterface =
        LocalNetworkInterfaceSnapshot{"kvlink0", "kvlink0", "10.77.0.1", "255.255.255.0", 3};
    inventory.peers = {peer};
    store->applyDiscoveryInventory(inventory);

    environment->commands().mainButtonPressed();
    EXPECT_EQ(store->snapshot().session, SessionState::connectingController);
    EXPECT_TRUE(log.contains("main button pressed session=PEER_FOUND selected_peer=10.77.0.2"));
    // The controller channels include the input client towards the peer's port 5000.
    ASSERT_TRUE(inputClient->configuration);
    EXPECT_EQ(*inputClient->configuration,
              (InputClientConfiguration{"10.77.0.1", "10.77.0.2", 5000, store->snapshot().generation}));
    EXPECT_TRUE(environment->inputSessionController()->hotPath()->snapshot().sessionActive);
    environment->commands().mainButtonPressed();
    EXPECT_EQ(store->snapshot().session, SessionState::disconnecting);
    EXPECT_FALSE(inputClient->running);
    EXPECT_TRUE(log.contains("reason=local user source=mainButtonPressed() at=DesktopCommands.cpp:"));

    // In DISCONNECTING only the line.
    log.clear();
    const auto generation = store->snapshot().generation;
    environment->commands().mainButtonPressed();
    EXPECT_EQ(store->snapshot().generation, generation);
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u) << testing::PrintToString(lines);
    EXPECT_THAT(lines[0], HasSubstr("main button pressed session=DISCONNECTING selected_peer=10.77.0.2"));
    environment->stop();
}

TEST_F(AppEnvironmentTest, RemoteAudioSwitchIsPublishedAndReachesPlayback) {
    auto environment = make(AppEnvironmentMode::userInterface);
    ASSERT_TRUE(inspect(environment).audioSessionController());
    EXPECT_TRUE(environment->remoteAudioEnabled.get());
    EXPECT_TRUE(inspect(environment).audioSessionController()->isPlaybackEnabled());
    std::vector<bool> published;
    auto subscription = environment->remoteAudioEnabled.subscribe([&](bool on) { published.push_back(on); });
    environment->commands().setRemoteAudioEnabled(false);
    EXPECT_FALSE(inspect(environment).audioSessionController()->isPlaybackEnabled());
    environment->commands().setRemoteAudioEnabled(true);
    EXPECT_TRUE(inspect(environment).audioSessionController()->isPlaybackEnabled());
    EXPECT_EQ(published, (std::vector<bool>{false, true}));
    EXPECT_TRUE(log.contains("remote audio enabled=0 generation=-"));
}

TEST_F(AppEnvironmentTest, DesktopPartsRunFromStartToStopInModeUI) {
    auto environment = make(AppEnvironmentMode::userInterface);
    environment->start(true);
    EXPECT_EQ(bridge->calls, std::vector<std::string>{"start launch_at_login=1"});
    EXPECT_TRUE(inspect(environment).systemLifecycleController()->isStarted());
    EXPECT_EQ(systemNotifications->observerCount(), 7u);
    EXPECT_TRUE(inspect(environment).permissionOnboarding()->isMonitorRunning());
    EXPECT_TRUE(inspect(environment).usbAttachWatch()->isRunning());
    // The first observation runs at once; the permission monitor writes its first stage.
    EXPECT_TRUE(
        log.contains("[WARN] [USB][ATTACH] [bg] UI observed physical detach action=wait-next-attach"));
    EXPECT_TRUE(log.contains("stage=PERM:S00 monitor-start screen=granted accessibility=required"));
    EXPECT_TRUE(log.contains("[LIFECYCLE] [bg] controller start display_topology=1:0,0:1920x1080:1"));

    KAVROUSBServerStatus running;
    running.running = true;
    bridge->published.set(running);
    EXPECT_TRUE(environment->usbServerStatus.get().running);

    // The lifecycle reaches the session controller.
    systemNotifications->post(platform::SystemNotification::willSleep);
    main->runPending();
    EXPECT_TRUE(log.contains(
        "[WARN] [LIFECYCLE] [bg] session suspend request reason=system will sleep notify_peer=0"));
    EXPECT_EQ(environment->runtimeStore()->snapshot().message, "System suspended: system will sleep");

    // The attach watch asks the USB link client for its one forced refresh.
    platform::USBDeviceDescription cable;
    cable.vendorID = 0x067B;
    cable.productID = 0x27A5;
    cable.registryName = "1-2";
    usbDevices->devices = {cable};
    main->advance(2.0);
    environment->commands().requestUSBRefresh("tray manual device reset");
    environment->commands().setLaunchAtLoginEnabled(false);
    EXPECT_EQ(bridge->calls,
              (std::vector<std::string>{"start launch_at_login=1",
                                        "refresh USB parent present but network adapter missing",
                                        "refresh tray manual device reset", "launch_at_login=0"}));

    // The service button starts the client without launch at login and presents nothing.
    environment->commands().requestServiceRepair();
    EXPECT_EQ(bridge->calls.back(), "start launch_at_login=0");
    EXPECT_TRUE(presentations.empty());

    environment->stop();
    EXPECT_EQ(bridge->calls.back(), "disconnect");
    EXPECT_FALSE(inspect(environment).systemLifecycleController()->isStarted());
    EXPECT_EQ(systemNotifications->observerCount(), 0u);
    EXPECT_FALSE(inspect(environment).permissionOnboarding()->isMonitorRunning());
    EXPECT_FALSE(inspect(environment).usbAttachWatch()->isRunning());
    bridge->published.set(running);
    EXPECT_EQ(environment->usbServerStatus.get(), KAVROUSBServerStatus::offline());
}

TEST_F(AppEnvironmentTest, TheVirtualScreenRunsWithTheDesktopAndLeavesThePeerWhenTheMachineSleeps) {
    virtualScreenDisplays->setSingleDisplay(1, 1440, 900);
    virtualScreenDefaults.setString(VirtualScreenController::directionDefaultsKey, "left");
    auto environment = make(AppEnvironmentMode::userInterface);
    environment->start(true);
    main->runPending();
    auto screen = environment->virtualScreenController();
    ASSERT_TRUE(screen);
    EXPECT_EQ(environment->runtimeStore()->snapshot().virtualScreen, VirtualScreenState::left);
    EXPECT_FALSE(screen->isArmed());

    // A connected controller session with its input route: armed; the pointer crosses.
    const SessionGeneration generation{3};
    environment->runtimeStore()->mutate([&](RuntimeSnapshot& s) {
        s.generation = generation;
        s.role = SessionRole::controller;
        s.session = SessionState::connectedController;
        s.videoMetrics.desktopWidth = 1920;
        s.videoMetrics.desktopHeight = 1080;
    });
    environment->inputSessionController()->start("10.77.0.1", "10.77.0.2", 5000, generation);
    inputClient->connected = true;
    inputClient->handler(InputClientEvent::connected(), generation);
    main->runPending();
    ASSERT_TRUE(screen->isArmed());
    platform::GlobalInputEvent crossing;
    crossing.location = {0, 450};
    ASSERT_TRUE(virtualScreenTaps.last()->deliver(crossing));
    main->runPending();
    EXPECT_TRUE(screen->isCursorHidden());

    // The lifecycle forces it out when the machine goes to sleep.
    systemNotifications->post(platform::SystemNotification::willSleep);
    main->runPending();
    EXPECT_TRUE(log.contains("force exit reason=system will sleep"));
    EXPECT_TRUE(log.contains("[VSCREEN][EXIT] [bg] reason=system will sleep"));
    EXPECT_FALSE(screen->isCursorHidden());

    environment->stop();
    EXPECT_FALSE(screen->isArmed());
    EXPECT_EQ(virtualScreenTaps.last()->stops, 1);
}

TEST_F(AppEnvironmentTest, DesktopOperationsDoNothingInTheBackgroundModes) {
    for (auto mode : {AppEnvironmentMode::loginWindowHelper, AppEnvironmentMode::sessionServerUser,
                      AppEnvironmentMode::bootService}) {
        SCOPED_TRACE(rawString(mode));
        auto environment = make(mode);
        EXPECT_EQ(inspect(environment).systemLifecycleController(), nullptr);
        EXPECT_EQ(environment->virtualScreenController(), nullptr);
        environment->start(true);
        log.clear();
        environment->commands().refreshPermissionReport("user pressed recheck");
        environment->commands().startInstallerPermissionOnboarding();
        environment->commands().requestScreenRecordingPermission();
        environment->commands().requestAccessibilityPermission();
        environment->commands().requestServiceRepair();
        environment->commands().requestUSBRefresh("tray manual device reset");
        environment->commands().setLaunchAtLoginEnabled(true);
        main->advance(10);
        EXPECT_TRUE(log.messages("PERMISSION").empty());
        EXPECT_TRUE(log.messages("PERMISSION][DIAG").empty());
        EXPECT_TRUE(log.messages("USB][ATTACH").empty());
        EXPECT_EQ(systemNotifications->observerCount(), 0u);
        environment->stop();
    }
    EXPECT_TRUE(bridge->calls.empty());
    EXPECT_TRUE(presentations.empty());
}

TEST_F(AppEnvironmentTest, QualityIsStoredAnnouncedOnceStartedAndReadAtTheNextStart) {
    {
        auto environment = make(AppEnvironmentMode::userInterface);
        // Construction reports the stored wish back: stored and logged, not announced.
        EXPECT_TRUE(log.contains("[VIDEO][QUALITY][UI] [bg] mode=0 message="));
        EXPECT_TRUE(userNotifications->added.empty());

        environment->start(false);
        inspect(environment).sessionController()->setDesiredVideoQuality(VideoQualityMode::ultra);
        EXPECT_EQ(environment->videoQualityMode.get(), VideoQualityMode::ultra);
        EXPECT_EQ(environment->runtimeStore()->snapshot().message, "连接成功后将尝试进入超清模式");
        EXPECT_TRUE(log.contains("[VIDEO][QUALITY][UI] [bg] mode=1 message=连接成功后将尝试进入超清模式"));
        ASSERT_EQ(userNotifications->added.size(), 1u);
        EXPECT_EQ(userNotifications->added[0].title, "Kavro");
        EXPECT_EQ(userNotifications->added[0].body, "连接成功后将尝试进入超清模式");
        environment->stop();
    }
    // The next start of the application reads it back.
    EXPECT_EQ(make(AppEnvironmentMode::userInterface)->videoQualityMode.get(), VideoQualityMode::ultra);

    // A background mode stores and logs but announces nothing.
    auto server = make(AppEnvironmentMode::sessionServerUser);
    server->start(false);
    inspect(server).sessionController()->setDesiredVideoQuality(VideoQualityMode::standard);
    EXPECT_EQ(platform::UserDefaults::standard().value("kavro.video.qualityMode"), Json(0));
    EXPECT_EQ(userNotifications->added.size(), 1u);
    server->stop();
}

TEST_F(AppEnvironmentTest, TheWindowMenusConnectGoesToTheSelectedPeer) {
    auto environment = make(AppEnvironmentMode::userInterface);
    environment->start(false);
    environment->commands().connectSelectedPeer();
    EXPECT_THAT(log.messages("UI"), testing::Contains("connect selected peer action"));
    EXPECT_TRUE(log.contains("connect rejected: no selected peer inventory_count=0"));
    EXPECT_EQ(environment->runtimeStore()->snapshot().message, "No Kavro peer selected.");
    environment->stop();
}

TEST_F(AppEnvironmentTest, DiagnosticsDumpWritesOneReportBeforeReturning) {
    auto environment = make(AppEnvironmentMode::sessionServerUser);
    const auto before = inspect(environment).diagnosticsController().reportCount();
    environment->commands().dumpDiagnostics("app menu");
    EXPECT_EQ(inspect(environment).diagnosticsController().reportCount(), before + 1);
    EXPECT_TRUE(log.contains("[INFO] [UI] [bg] diagnostics dump action reason=app menu"));
}

using Message = DiscoveryControlMessage;

// A controlled session over a link (usb0, 10.1.2.3) on the fake discovery sockets.
class ControlledLinkTest : public AppEnvironmentTest {
  protected:
    void SetUp() override {
        NetworkInterfaceCandidate link;
        link.name = link.displayName = "usb0";
        link.ipAddress = "10.1.2.3";
        link.subnetMask = "255.255.255.0";
        link.interfaceIndex = 9;
        link.kind = NetworkInterfaceKind::ethernet;
        link.isUp = link.isRunning = true;
        interfaces->set({link});
        setControlListenerReadyAddress("10.1.2.3");
        environment = make(AppEnvironmentMode::sessionServerUser);
        environment->start(false);
        discoveryQueue->advance(0.5);
        main->runPending();
    }
    void TearDown() override {
        environment->stop();
        setControlListenerReadyAddress(std::nullopt);
    }
    void advertise(const PeerIdentity& identity, const std::string& address) {
        discoverySockets->deliverDatagram(
            38999, Message{Message::Discover{identity, {6000, 5000, 7001, 5002, 5003}}}.encodedText(),
            address, 9);
        discoveryQueue->runPending();
        main->runPending();
    }
    void request(const PeerIdentity& identity, const std::string& address) {
        const auto& session = inspect(environment).sessionController();
        session->handleControlMessage(
            {address, Message{Message::ControlRequest{identity, {1920, 1080, 30, 20000000}}}}, "tcp");
        main->runPending();
    }
    // Discovery's and the main thread's clocks move together.
    void advance(double seconds) {
        for (double step = 0; step < seconds; step += 0.5) {
            discoveryQueue->advance(0.5);
            main->advance(0.5);
        }
    }
    const RuntimeSnapshot& snapshot() { return environment->runtimeStore()->snapshot(); }

    std::shared_ptr<AppEnvironment> environment;
    const PeerIdentity peer{"ROVU-WIN-Bench-1", "Bench", "3.1", true};
};

TEST_F(ControlledLinkTest, UDPFallbackStopFromTheSessionPeerEndsTheSessionAfterItsEntryExpired) {
    advertise(peer, "10.1.2.4");
    request(peer, "10.1.2.4");
    const auto& store = environment->runtimeStore();
    ASSERT_EQ(store->snapshot().session, SessionState::connectingControlled);

    // The controller falls silent: its entry expires, and the grace after it passes too.
    discoveryQueue->advance(10.0);
    main->runPending();
    EXPECT_TRUE(log.contains("expired peer name=Bench id=ROVU-WIN-Bench-1 ip=10.1.2.4 reason=udp-timeout"));
    ASSERT_EQ(store->snapshot().session, SessionState::connectingControlled);

    const std::string stop = Message{Message::ControlStop{peer}}.encodedText();
    // Another host on the link claiming the controller's id is not the session peer.
    discoverySockets->deliverDatagram(38999, stop, "10.1.2.9", 9);
    discoveryQueue->runPending();
    main->advance(1.0);
    EXPECT_TRUE(
        log.contains("ignored control message from unlisted peer source=10.1.2.9 verb=ROVU_CONTROL_STOP"));
    EXPECT_EQ(store->snapshot().session, SessionState::connectingControlled);

    discoverySockets->deliverDatagram(58999, stop, "10.1.2.4", 9);
    discoveryQueue->runPending();
    main->advance(1.0);
    EXPECT_TRUE(log.contains("verb=CONTROL_STOP transport=udp-fallback ip=10.1.2.4"));
    EXPECT_FALSE(isActiveSessionState(store->snapshot().session));
    EXPECT_TRUE(log.contains("reason=peer control stop"));
}

// A controller that vanishes without a stop used to hold the controlled side for
// ever: the control channel counts as connected, and the video sender retries.
TEST_F(ControlledLinkTest, AControlledSessionEndsOnceItsControllerIsGoneAndTheVideoStaysDown) {
    advertise(peer, "10.1.2.4");
    request(peer, "10.1.2.4");
    ASSERT_EQ(snapshot().session, SessionState::connectingControlled);
    ASSERT_EQ(snapshot().network.video, ChannelState::connecting);

    advance(3.0);  // the controller's entry expires; the session is kept for now
    EXPECT_TRUE(log.contains("udp discovery timeout ignored id=ROVU-WIN-Bench-1 ip=10.1.2.4"));
    advance(9.0);
    EXPECT_EQ(snapshot().session, SessionState::connectingControlled);
    advance(1.5);
    EXPECT_FALSE(isActiveSessionState(snapshot().session));
    EXPECT_TRUE(
        log.contains("udp discovery timeout and video down id=ROVU-WIN-Bench-1 ip=10.1.2.4 "
                     "video=connecting down_s=10.0 action=disconnect"));
    EXPECT_TRUE(log.contains("reason=peer offline source=handlePeerLost(_:)"));

    // Another controller is served now.
    const PeerIdentity second{"ROVU-WIN-Desk-2", "Desk", "3.1", true};
    advertise(second, "10.1.2.5");
    request(second, "10.1.2.5");
    EXPECT_EQ(snapshot().session, SessionState::connectingControlled);
    EXPECT_EQ(snapshot().peer.ipAddress, "10.1.2.5");

    // While its video is connected, losing its advertisements ends nothing; nor when it is heard again.
    environment->handleFirstVideoFrameSent(snapshot().generation);
    ASSERT_EQ(snapshot().network.video, ChannelState::connected);
    const auto listed = [this] {
        const auto& peers = snapshot().discoveryInventory.peers;
        return std::any_of(peers.begin(), peers.end(), [](const DiscoveredPeerSnapshot& p) {
            return p.id == "ROVU-WIN-Desk-2" && p.ipAddress == "10.1.2.5";
        });
    };
    advance(20.0);
    EXPECT_EQ(snapshot().session, SessionState::connectedControlled);
    EXPECT_FALSE(listed());
    advertise(second, "10.1.2.5");
    advance(1.0);
    EXPECT_TRUE(listed());
    EXPECT_EQ(snapshot().session, SessionState::connectedControlled);
}

// The peer's keys on the controlled desktop, through the input server and the injector as they arrive.
class ControlledKeysTest : public ControlledLinkTest {
  protected:
    void SetUp() override {
        injectorQueue = std::make_shared<ManualExecutor>();
        // Never run: a pulled offer goes no further than its first line, and nothing leaves the host.
        transferWorker = std::make_shared<ManualExecutor>();
        ControlledLinkTest::SetUp();
        advertise(peer, "10.1.2.4");
        request(peer, "10.1.2.4");
        ASSERT_EQ(snapshot().session, SessionState::connectingControlled);
        ASSERT_TRUE(controlledInputServer->recordHandler);
    }
    void key(int32_t scanCode, int32_t virtualKey, bool down) {
        controlledInputServer->recordHandler({4, scanCode, 0, virtualKey, down ? 1 : 0},
                                             snapshot().generation);
        injectorQueue->runPending();
    }
    void press(int32_t scanCode, int32_t virtualKey) {
        key(scanCode, virtualKey, true);
        key(scanCode, virtualKey, false);
    }
    // The peer's file offer 31, kept for a paste.
    void keepOffer() {
        HTTPFileBeginPayload offer;
        offer.transferID = 31;
        offer.totalBytes = 1000;
        offer.itemCount = 1;
        offer.httpPort = 40123;
        offer.displayName = "F";
        offer.manifestURL = "http://10.1.2.4:40123/manifest?transfer=31";
        const std::string text = offer.encodedText();
        environment->fileTransferSessionController()->cacheRemoteOffer(31, Bytes(text.begin(), text.end()));
    }
};

TEST_F(ControlledKeysTest, ThePeersControlVPullsTheKeptOfferAndItsEscapeEndsTheAnnouncedDrag) {
    keepOffer();
    ASSERT_TRUE(environment->fileTransferSessionController()->remoteOffer());

    // Control+V while this clipboard holds text: the paste is the text's, the offer stays.
    pasteboard->copyText("notes");
    key(0x1D, 0xA2, true);
    press(0x2F, 0x56);
    main->runPending();
    EXPECT_TRUE(log.contains("ignored injected paste because local clipboard is not empty id=31"));
    EXPECT_TRUE(environment->fileTransferSessionController()->remoteOffer());
    // With an empty clipboard it pulls the offer into the received-file folder.
    pasteboard->copy({});
    press(0x2F, 0x56);
    key(0x1D, 0xA2, false);
    main->runPending();
    EXPECT_FALSE(environment->fileTransferSessionController()->remoteOffer());
    EXPECT_TRUE(log.contains("begin id=31 source=Windows injected Command+V"));

    press(0x01, 0x1B);  // Escape
    main->runPending();
    EXPECT_TRUE(log.contains("controller ESC acknowledgement cleared local drag state"));
}

TEST_F(ControlledKeysTest, TheTransferPanelsCancelEndsTheRunningTransfer) {
    environment->commands().cancelFileTransfer();  // nothing running: nothing to cancel
    EXPECT_FALSE(log.contains("TRANSFER][CANCEL"));

    keepOffer();
    pasteboard->copy({});
    key(0x1D, 0xA2, true);
    press(0x2F, 0x56);
    key(0x1D, 0xA2, false);
    main->runPending();
    ASSERT_TRUE(log.contains("begin id=31 source=Windows injected Command+V"));
    environment->commands().cancelFileTransfer();
    EXPECT_TRUE(log.contains("local cancel id=31"));
    EXPECT_EQ(snapshot().transfer.state, TransferState::cancelled);
}

TEST_F(AppEnvironmentTest, HealthReportShowsTheDisplayOfTheWindowElseThePrimary) {
    auto environment = make(AppEnvironmentMode::sessionServerUser);
    // A scaled primary display and a second one whose mode cannot be read.
    displays->setDisplays({{1, {0, 0, 1920, 1080}, platform::DisplayMode{1920, 1080, 3840, 2160}, 3840, 2160},
                           {2, {1920, 0, 2560, 1440}, std::nullopt, 2560, 1440}},
                          1);
    struct Case {
        std::optional<uint32_t> window;
        const char* localSize;
    };
    auto report = [&] {
        environment->commands().dumpDiagnostics("test");
        const auto lines = log.messages("DIAG");
        auto health = std::find_if(lines.rbegin(), lines.rend(),
                                   [](const std::string& line) { return line.rfind("health=", 0) == 0; });
        return health == lines.rend() ? std::string() : *health;
    };
    const Case cases[] = {{std::nullopt, "3840x2160"}, {2, "2560x1440"}, {0, "3840x2160"}};
    for (const auto& c : cases) {
        windowDisplay = c.window;
        EXPECT_THAT(report(), HasSubstr(std::string(" local_res=") + c.localSize + " ")) << c.localSize;
    }
    displays->setDisplays({});
    windowDisplay.reset();
    EXPECT_THAT(report(), HasSubstr(" local_res=- "));
}

// The desktop's controller drives the emulator on the system's hidraw node (the
// system's root is a test folder here).
TEST_F(AppEnvironmentTest, ControllerInputReachesTheEmulatorOnTheSystemsHidrawNode) {
    TemporaryDirectory root;
    FakeHidrawSysfs sysfs(root.path());
    sysfs.add({.number = 3});
    Paths::setSystemRoot(root.path());
    struct RootReset {
        ~RootReset() { Paths::setSystemRoot(""); }
    } rootReset;
    systemEmulator = true;
    auto environment = make(AppEnvironmentMode::userInterface);
    const auto& input = environment->inputSessionController();
    environment->runtimeStore()->set(&RuntimeSnapshot::generation, SessionGeneration{3});
    input->start("10.77.0.1", "10.77.0.2", 5000, SessionGeneration{3});
    const auto hidState = [&] { return environment->runtimeStore()->snapshot().hid; };
    for (int i = 0; i < 500 && hidState() == HIDState::unavailable; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        main->runPending();
    }
    ASSERT_NE(hidState(), HIDState::unavailable);
    EXPECT_TRUE(log.contains("node=" + sysfs.nodePath(3)));
    sysfs.drain(3);

    ASSERT_TRUE(input->hidWorker()->enqueue(HIDCommand::key(65, true)));  // A
    Bytes expected{0};
    const Bytes frame = makeHIDKeyboardFrame(0, 0x04);
    expected.insert(expected.end(), frame.begin(), frame.end());
    EXPECT_EQ(sysfs.read(3, expected.size()), expected);
    input->stop("test end", false);
}

}  // namespace
}  // namespace kavro::test
