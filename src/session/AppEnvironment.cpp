#include "session/AppEnvironment.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <filesystem>

#include "base/Paths.h"
#include "input/hid/HIDAsyncDeviceWorker.h"
#include "platform/Displays.h"
#include "platform/PermissionProbes.h"
#include "platform/SocketCalls.h"
#include "runtime/DiagnosticMode.h"
#include "runtime/Logger.h"
#include "session/AudioChannel.h"
#include "session/ClipboardChannel.h"
#include "session/InputChannels.h"
#include "session/SystemPermissionServices.h"
#include "startup/LocalPeerIdentity.h"
#include "startup/ProcessRole.h"

namespace kavro {

namespace {

std::string machineText(bool release) {
    utsname names{};
    if (::uname(&names) != 0) return "-";
    return release ? std::string(names.sysname) + " " + names.release : names.machine;
}

// The lifecycle controller's view of the session controller and of discovery;
// both are gone only with the environment.
class SessionLifecycleHandler final : public LifecycleSessionHandler {
  public:
    explicit SessionLifecycleHandler(std::weak_ptr<SessionController> session)
        : session_(std::move(session)) {}
    void handleSystemWillSuspend(const std::string& reason, bool notifyPeer) override {
        if (auto session = session_.lock()) session->handleSystemWillSuspend(reason, notifyPeer);
    }
    void handleSystemDisplayUnavailable(const std::string& reason) override {
        if (auto session = session_.lock()) session->handleSystemDisplayUnavailable(reason);
    }
    void handleSystemResume(const std::string& reason) override {
        if (auto session = session_.lock()) session->handleSystemResume(reason);
    }
    void handleDisplayConfigurationChanged(const std::string& reason, const std::string& oldTopology,
                                           const std::string& newTopology) override {
        if (auto session = session_.lock()) {
            session->handleDisplayConfigurationChanged(reason, oldTopology, newTopology);
        }
    }

  private:
    std::weak_ptr<SessionController> session_;
};

// The peer's Control+V on this desktop, for the file transfer controller, which knows nothing of input.
class InjectedPasteForwarder final : public InjectedPasteTarget {
  public:
    explicit InjectedPasteForwarder(std::weak_ptr<FileTransferSessionController> transfer)
        : transfer_(std::move(transfer)) {}
    void handleInjectedPaste() override {
        if (auto transfer = transfer_.lock()) transfer->handleInjectedPaste();
    }

  private:
    std::weak_ptr<FileTransferSessionController> transfer_;
};

// The pixel size of the display that holds the main window, else of the primary display.
LocalDisplaySizeProvider localDisplaySize(std::shared_ptr<const platform::DisplayServices> displays,
                                          std::function<std::optional<uint32_t>()> windowDisplayID) {
    return [displays = std::move(displays),
            windowDisplayID = std::move(windowDisplayID)]() -> std::optional<DisplayPixelSize> {
        uint32_t id = windowDisplayID ? windowDisplayID().value_or(0) : 0;
        if (id == 0) id = displays->mainDisplayID();
        if (id == 0) return std::nullopt;
        if (const auto mode = displays->currentMode(id);
            mode && mode->pixelWidth > 0 && mode->pixelHeight > 0) {
            return DisplayPixelSize{mode->pixelWidth, mode->pixelHeight};
        }
        const int64_t width = displays->pixelsWide(id);
        const int64_t height = displays->pixelsHigh(id);
        if (width <= 0 || height <= 0) return std::nullopt;
        return DisplayPixelSize{width, height};
    };
}

// The control channel on the platform's sockets and the displays' fingerprint
// for log lines, unless a test gave its own.
SessionControllerDependencies withPlatformDefaults(SessionControllerDependencies dependencies,
                                                   const platform::PlatformServices& platform) {
    // The control channel, discovery and the session controller share one peer admission.
    if (!dependencies.peerAdmission) dependencies.peerAdmission = std::make_shared<LinkPeerAdmission>();
    if (!dependencies.makeControlChannel) {
        dependencies.makeControlChannel =
            [sockets = platform.sockets,
             admission = dependencies.peerAdmission](ControlService::MessageHandler handler) {
                ControlServiceDependencies control;
                control.sockets = sockets;
                control.peerAdmission = admission;
                return std::make_shared<ControlServiceChannel>(
                    ControlService::create(std::move(handler), control));
            };
    }
    if (!dependencies.displayTopology) {
        dependencies.displayTopology = [displays = platform.displays] {
            return platform::currentDisplayFingerprint(*displays).description();
        };
    }
    return dependencies;
}

class VirtualScreenLifecycle final : public LifecycleVirtualScreen {
  public:
    explicit VirtualScreenLifecycle(std::weak_ptr<VirtualScreenController> controller)
        : controller_(std::move(controller)) {}
    void forceExit(const std::string& reason) override {
        if (auto controller = controller_.lock()) controller->forceExit(reason);
    }

  private:
    std::weak_ptr<VirtualScreenController> controller_;
};

VirtualScreenServices desktopVirtualScreenServices(const platform::PlatformServices& platform) {
    return {platform.virtualScreenEventTaps,
            platform.globalPointer,
            platform.displays,
            platform.permissionProbes,
            platform::UserDefaults::standard(),
            nullptr};
}

class DiscoveryLifecycleControl final : public LifecycleDiscovery {
  public:
    explicit DiscoveryLifecycleControl(std::weak_ptr<DiscoveryController> discovery)
        : discovery_(std::move(discovery)) {}
    bool isStarted() const override {
        auto discovery = discovery_.lock();
        return discovery && discovery->isStarted();
    }
    void start() override {
        if (auto discovery = discovery_.lock()) discovery->start();
    }
    void stop() override {
        if (auto discovery = discovery_.lock()) discovery->stop();
    }

  private:
    std::weak_ptr<DiscoveryController> discovery_;
};

}  // namespace

std::shared_ptr<AppEnvironment> AppEnvironment::create(AppEnvironmentMode mode,
                                                       const std::optional<std::string>& peerIDSuffix,
                                                       platform::PlatformServices platform,
                                                       AppEnvironmentDependencies dependencies) {
    std::shared_ptr<AppEnvironment> environment(
        new AppEnvironment(mode, peerIDSuffix, std::move(platform), dependencies));
    environment->wire(dependencies);
    return environment;
}

AppEnvironment::AppEnvironment(AppEnvironmentMode mode, const std::optional<std::string>& peerIDSuffix,
                               platform::PlatformServices platform, AppEnvironmentDependencies& dependencies)
    : usbServerStatus(KAVROUSBServerStatus::offline()),
      sessionServerStatus(KAVROSessionServerStatus::offline()),
      permissionReport(PermissionReport::current(*platform.permissionProbes)),
      videoQualityMode(VideoQualityMode::standard),
      remoteAudioEnabled(true),
      mode_(mode),
      platform_(std::move(platform)),
      localIdentity_(makeLocalPeerIdentity(*platform_.hostNames, peerIDSuffix)),
      runtimeStore_(std::make_shared<RuntimeStore>()),
      sessionController_(SessionController::create(
          runtimeStore_, localIdentity_, withPlatformDefaults(std::move(dependencies.session), platform_))) {}

void AppEnvironment::wire(AppEnvironmentDependencies& dependencies) {
    virtualScreenDirection_ = std::move(dependencies.virtualScreenDirection);
    std::weak_ptr<AppEnvironment> weakEnvironment = weak_from_this();
    std::weak_ptr<SessionController> weakSession = sessionController_;

    VideoChannelHooks hooks;
    hooks.sessionController = weakSession;
    hooks.firstFrameSent = [weakEnvironment, mode = mode_](SessionGeneration generation) {
        if (auto environment = weakEnvironment.lock()) {
            environment->handleFirstVideoFrameSent(generation);
        } else if (mode == AppEnvironmentMode::loginWindowHelper) {
            logInfo("STARTUP][LOGIN_DIAG", "stage=LOGIN:S10 first-video-frame-sent generation=" +
                                               std::to_string(generation.rawValue) +
                                               " result=remote-login-screen-visible");
        }
    };
    videoPipelines_ = dependencies.videoPipelines
                          ? dependencies.videoPipelines(runtimeStore_, hooks, platform_)
                          : makeVideoPipelines(runtimeStore_, hooks, platform_);
    if (!dependencies.inputServices.hidWorker)
        dependencies.inputServices.hidWorker = std::make_shared<HIDAsyncDeviceWorker>(platform_.hidDevices);
    inputSessionController_ =
        InputSessionController::create(runtimeStore_, std::move(dependencies.inputServices));
    // The login-window helper's keys reach the greeter through the login-window bridge, its pointer
    // and wheel through the greeter's poster, on a connection of its own; the main display is the
    // one this process's display (the greeter's) shows.
    const bool loginWindowMode = mode_ == AppEnvironmentMode::loginWindowHelper;
    auto& controlledInput = dependencies.controlledInputServices;
    if (!controlledInput.injector && !controlledInput.poster && !loginWindowMode) {
        controlledInput.poster = platform_.inputEventPoster;
    }
    if (loginWindowMode && !controlledInput.loginWindowBridge && platform_.loginWindowEvents) {
        controlledInput.loginWindowBridge =
            std::make_shared<LoginWindowInputBridge>(platform_.loginWindowEvents);
    }
    if (loginWindowMode && !controlledInput.loginWindowPoster && platform_.loginWindowPointerEvents) {
        controlledInput.loginWindowPoster = std::make_shared<LoginWindowEventPoster>(
            platform_.loginWindowPointerEvents, platform_.inputEventPoster, platform_.processes);
    }
    if (!controlledInput.permissionProbes) controlledInput.permissionProbes = platform_.permissionProbes;
    controlledInputSessionController_ =
        ControlledInputSessionController::create(runtimeStore_, loginWindowMode, std::move(controlledInput));
    // The file-transfer and drag-and-drop controllers attach to its hooks once they exist (wireDragDrop).
    audioSessionController_ = AudioSessionController::create(
        runtimeStore_, AudioSessionController::Services::make(AudioPlatformServices{
                           platform_.audioCapture, platform_.audioOutput, platform_.sockets}));
    const std::shared_ptr<platform::Pasteboard> pasteboard = platform_.pasteboard;
    auto& transferServices = dependencies.fileTransferServices;
    if (!transferServices.isLocalPasteboardEmpty) {
        // Empty unless it holds something a paste would take: files, text or a picture.
        transferServices.isLocalPasteboardEmpty = [weakPasteboard = std::weak_ptr(pasteboard)] {
            const auto board = weakPasteboard.lock();
            return !board ||
                   (!board->uriList() && !board->text() && !board->pngData() && !board->otherImageAsPNG());
        };
    }
    fileTransferSessionController_ =
        FileTransferSessionController::create(runtimeStore_, std::move(transferServices));
    clipboardSessionController_ = ClipboardSessionController::create(
        runtimeStore_, pasteboard, {std::move(dependencies.clipboardTransport), nullptr});
    clipboardSessionController_->setFileTransferController(fileTransferSessionController_);
    fileTransferSessionController_->setPacketSender(clipboardSessionController_->packetSender());
    wireDragDrop();
    // The paste key anywhere on this desktop pulls the peer's kept offer; it runs with the session.
    // Without a key observer a kept offer is never pulled.
    if (platform_.keyDownMonitor) {
        pasteMonitor_ = RemoteFilePasteMonitor::create(platform_.keyDownMonitor);
        std::weak_ptr<FileTransferSessionController> weakTransfer = fileTransferSessionController_;
        pasteMonitor_->onPaste = [weakTransfer] {
            if (auto transfer = weakTransfer.lock()) transfer->pasteRemoteOffer("Command+V monitor");
        };
        fileTransferSessionController_->setPasteMonitorSwitch(
            [weakMonitor = std::weak_ptr(pasteMonitor_)](bool running) {
                const auto monitor = weakMonitor.lock();
                if (!monitor) return;
                if (running) {
                    monitor->start();
                } else {
                    monitor->stop();
                }
            });
    }
    auto input = std::make_shared<SessionInputChannel>(inputSessionController_);
    pipelineCoordinator_ = std::make_shared<SessionPipelineCoordinator>(
        std::vector<PipelineChannel>{
            {ChannelKind::video, ChannelSide::controller, videoPipelines_.controller},
            {ChannelKind::video, ChannelSide::controlled, videoPipelines_.controlled},
            {ChannelKind::input, ChannelSide::controller, input},
            {ChannelKind::input, ChannelSide::controlled,
             std::make_shared<SessionControlledInputChannel>(controlledInputSessionController_)},
            {ChannelKind::audio, ChannelSide::both,
             std::make_shared<AudioSessionChannel>(audioSessionController_)},
            {ChannelKind::clipboard, ChannelSide::both,
             std::make_shared<ClipboardSessionChannel>(clipboardSessionController_)},
        },
        mode_ == AppEnvironmentMode::loginWindowHelper ? ControlledPipelineProfile::loginWindowMinimal
                                                       : ControlledPipelineProfile::full);
    sessionController_->setPipelineCoordinator(pipelineCoordinator_,
                                               SessionChannelControls{videoPipelines_.controlled, input});

    if (mode_ == AppEnvironmentMode::userInterface) {
        sessionController_->setControlledConnectedHandler(
            [requestAutoMinimize = std::move(dependencies.requestAutoMinimize)] {
                if (requestAutoMinimize) requestAutoMinimize("remote-controller-connected");
            });
    } else {
        sessionController_->setControlledConnectedHandler([tag = backgroundTag(), mode = mode_] {
            logInfo(tag, "remote controller connected while background controlled service owns session");
            if (mode == AppEnvironmentMode::loginWindowHelper) {
                logInfo("STARTUP][LOGIN_DIAG",
                        "stage=LOGIN:S09_CONTROLLED remote-controller-connected waiting=first-video-frame");
            }
        });
    }

    if (!dependencies.discovery.interfaceProvider) {
        dependencies.discovery.interfaceProvider = platform_.networkInterfaces;
    }
    if (!dependencies.discovery.sockets) dependencies.discovery.sockets = platform_.sockets;
    if (!dependencies.discovery.peerAdmission) {
        dependencies.discovery.peerAdmission = sessionController_->peerAdmission();
    }
    discoveryController_ = DiscoveryController::create(
        runtimeStore_, localIdentity_,
        [weakSession](const DiscoveryControlMessage& message, const std::string& source) {
            if (auto session = weakSession.lock()) {
                session->handleControlMessage(IncomingControlEnvelope{source, message}, "udp-fallback");
            }
        },
        [weakSession](const std::optional<LocalNetworkInterfaceSnapshot>& interface) {
            if (auto session = weakSession.lock()) session->updateLocalInterface(interface);
        },
        [weakSession](const DiscoveredPeerSnapshot& peer) {
            if (auto session = weakSession.lock()) session->handlePeerLost(peer);
        },
        std::move(dependencies.discovery));

    if (mode_ == AppEnvironmentMode::userInterface) wireDesktop(dependencies);

    diagnosticsController_ = std::make_unique<DiagnosticsController>(
        runtimeStore_, dependencies.diagnosticsExecutor,
        localDisplaySize(platform_.displays, std::move(dependencies.windowDisplayID)));

    sessionController_->setVideoQualityHandler(
        [weakEnvironment](VideoQualityMode mode, const std::string& message) {
            if (auto environment = weakEnvironment.lock()) environment->setVideoQualityMode(mode, message);
        });
    const VideoQualityMode stored = storedVideoQualityMode();
    videoQualityMode.set(stored);
    sessionController_->setDesiredVideoQuality(stored);
}

void AppEnvironment::wireDragDrop() {
    DragDropServices services;
    services.makeEventTap = platform_.dragEventTaps;
    services.makeCapturePanel = platform_.dragCapturePanels;
    virtualScreenFileDragBridge_ = std::make_shared<VirtualScreenFileDragBridge>();
    dragDropSessionController_ =
        DragDropSessionController::create(runtimeStore_, virtualScreenFileDragBridge_, std::move(services));
    dragDropSessionController_->setFileTransferController(
        makeDragDropFileTransfer(fileTransferSessionController_));
    // Ends the peer's drag of a drag-out with the terminal left release of the input channel.
    dragDropSessionController_->setWindowsRemoteDragAcknowledger(
        [weakInput = std::weak_ptr(inputSessionController_)] {
            const auto input = weakInput.lock();
            return input && input->hotPath() && input->hotPath()->queueTerminalLeftRelease();
        });
    dragDropSessionController_->setPacketSender(clipboardSessionController_->packetSender());
    clipboardSessionController_->setDragDropController(dragDropSessionController_);
    dragDropGestures_ = std::make_shared<DragDropGestures>(dragDropSessionController_);
    // The peer's Control+V pulls a kept file offer; its Escape ends a file drag announced from here.
    injectedPasteTarget_ = std::make_shared<InjectedPasteForwarder>(fileTransferSessionController_);
    controlledInputSessionController_->attachFileTransferController(injectedPasteTarget_);
    controlledInputSessionController_->attachDragDropController(dragDropGestures_);
}

void AppEnvironment::wireDesktop(AppEnvironmentDependencies& dependencies) {
    std::weak_ptr<AppEnvironment> weakEnvironment = weak_from_this();
    usbServerBridge_ = std::move(dependencies.usbServerBridge);
    userNotifications_ = platform_.userNotifications;
    auto permissionServices = dependencies.permissionServices
                                  ? std::move(dependencies.permissionServices)
                                  : std::make_shared<SystemPermissionServices>(platform_.permissionProbes,
                                                                               platform_.systemSettings);

    // The bridge is drag and drop's; file drags cross the edge through it.
    virtualScreenController_ = VirtualScreenController::create(
        runtimeStore_, inputSessionController_, dragDropGestures_, dragDropGestures_,
        virtualScreenFileDragBridge_,
        dependencies.virtualScreenServices ? std::move(*dependencies.virtualScreenServices)
                                           : desktopVirtualScreenServices(platform_));
    lifecycleVirtualScreen_ = std::make_shared<VirtualScreenLifecycle>(virtualScreenController_);
    if (!virtualScreenDirection_) virtualScreenDirection_ = virtualScreenController_;

    lifecycleSession_ = std::make_shared<SessionLifecycleHandler>(sessionController_);
    lifecycleDiscovery_ = std::make_shared<DiscoveryLifecycleControl>(discoveryController_);
    SystemLifecycleDependencies lifecycle;
    lifecycle.currentPermissionReport = [permissionServices] { return permissionServices->currentReport(); };
    lifecycle.notificationCenter = platform_.systemNotifications;
    lifecycle.currentDisplayFingerprint = [displays = platform_.displays] {
        return platform::currentDisplayFingerprint(*displays);
    };
    systemLifecycleController_ = SystemLifecycleController::create(
        runtimeStore_, lifecycleSession_, lifecycleDiscovery_, lifecycleVirtualScreen_, std::move(lifecycle));

    PermissionDesktopHandlers desktop;
    desktop.requestInitialPresentation = std::move(dependencies.requestInitialPresentation);
    desktop.registerUSBServer = std::move(dependencies.registerUSBServer);
    desktop.startUSBServerBridge = [weakEnvironment](bool launchAtLogin) {
        auto environment = weakEnvironment.lock();
        if (environment && environment->usbServerBridge_) environment->usbServerBridge_->start(launchAtLogin);
    };
    permissionOnboarding_ =
        PermissionOnboarding::create(permissionReport, runtimeStore_, std::move(permissionServices), desktop);

    USBAttachWatchDependencies usb;
    usb.requestRefresh = [weakEnvironment](const std::string& reason) {
        auto environment = weakEnvironment.lock();
        if (environment && environment->usbServerBridge_)
            environment->usbServerBridge_->requestRefresh(reason);
    };
    usb.setLaunchAtLoginEnabled = [weakEnvironment](bool enabled) {
        auto environment = weakEnvironment.lock();
        if (environment && environment->usbServerBridge_) {
            environment->usbServerBridge_->setLaunchAtLoginEnabled(enabled);
        }
    };
    usb.listBridgeDevices = [registry = platform_.usbDevices] {
        return registry->devicesMatching(platform::bridgeCableVendorID, platform::bridgeCableProductID);
    };
    usbAttachWatch_ = USBAttachWatch::create(std::move(usb));
}

std::string AppEnvironment::backgroundTag() const {
    switch (mode_) {
        case AppEnvironmentMode::userInterface:
            return "";
        case AppEnvironmentMode::bootService:
            return "STARTUP][BOOT";
        case AppEnvironmentMode::loginWindowHelper:
            return "STARTUP][LOGINWINDOW";
        case AppEnvironmentMode::sessionServerUser:
            return "SERVER][SESSION";
    }
    return "";
}

void AppEnvironment::start(bool launchAtLogin) {
    if (started_) return;
    started_ = true;
    configureProcessLogging(kavroBuildVersion);
    logInfo("APP", std::string("start version=") + kavroBuildVersion + " pid=" + std::to_string(::getpid()) +
                       " mode=" + rawString(mode_) + " bundle=" + ownBundleIdentifier() +
                       " arch=" + machineText(false) + " os=" + machineText(true));
    logInfo("APP", std::string("log_mode=shared-single-file diagnostics=") +
                       (isDiagnosticModeEnabled() ? "extended" : "standard") +
                       " log=" + currentLogFilePath() + " home=" + Paths::homeDirectory());
    if (mode_ == AppEnvironmentMode::userInterface) {
        if (usbServerBridge_) {
            usbServerBridge_->start(launchAtLogin);
            std::weak_ptr<AppEnvironment> weakEnvironment = weak_from_this();
            usbServerStatusObserver_ =
                usbServerBridge_->status().subscribe([weakEnvironment](const KAVROUSBServerStatus& status) {
                    if (auto environment = weakEnvironment.lock()) environment->usbServerStatus.set(status);
                });
        }
        // The timer, then the first observation at once.
        usbAttachWatch_->start();
        sessionServerStatus.set(KAVROSessionServerStatus::offline());
        sessionController_->start();
        discoveryController_->start();
        virtualScreenController_->start();
        systemLifecycleController_->start();
        permissionOnboarding_->startPermissionMonitor();
        diagnosticsController_->start();
        logInfo("STARTUP][HANDOFF", "desktop ownership=ui session_server=disabled usb_root=on-demand");
        return;
    }
    sessionController_->start();
    discoveryController_->start();
    const PermissionReport report = PermissionReport::current(*platform_.permissionProbes);
    runtimeStore_->set(&RuntimeSnapshot::permission, report.permissionState());
    logInfo(backgroundTag(), "controlled pipeline start permission=" + report.summary() + " display=" +
                                 platform::currentDisplayFingerprint(*platform_.displays).description());
}

void AppEnvironment::stop() {
    if (!started_) return;
    started_ = false;
    if (mode_ == AppEnvironmentMode::userInterface) {
        usbAttachWatch_->stop();
        permissionOnboarding_->stopPermissionMonitor();
        usbServerStatusObserver_.cancel();
        if (usbServerBridge_) usbServerBridge_->disconnect();
        sessionServerStatus.set(KAVROSessionServerStatus::offline());
        usbServerStatus.set(KAVROUSBServerStatus::offline());
        diagnosticsController_->stop();
        systemLifecycleController_->stop();
        virtualScreenController_->stop();
    }
    sessionController_->stop();
    discoveryController_->stop();
    logInfo("APP", "stop complete mode=" + rawString(mode_));
    flushLogQueue();
}

void AppEnvironment::mainButtonPressed() {
    const RuntimeSnapshot& snapshot = runtimeStore_->snapshot();
    const auto selected = snapshot.discoveryInventory.selectedPeer();
    logInfo("UI", "main button pressed session=" + rawString(snapshot.session) +
                      " selected_peer=" + (selected ? selected->ipAddress : std::string("-")));
    switch (runtimeStore_->snapshot().session) {
        case SessionState::connectingController:
        case SessionState::connectingControlled:
        case SessionState::waitingFirstVideo:
        case SessionState::connectedController:
        case SessionState::connectedControlled:
        case SessionState::reconnecting:
            sessionController_->disconnect("local user", true, "mainButtonPressed()");
            break;
        case SessionState::idle:
        case SessionState::discovering:
        case SessionState::peerFound:
        case SessionState::error:
            sessionController_->connectSelectedPeer();
            break;
        case SessionState::disconnecting:
            break;
    }
}

void AppEnvironment::disconnect(const std::string& reason) {
    logMessage("INFO", "UI", "disconnect action");
    sessionController_->disconnect(reason, true, "disconnect(reason:)");
}

void AppEnvironment::setVideoQualityMode(VideoQualityMode mode, const std::string& message) {
    videoQualityMode.set(mode);
    const bool ultra = mode == VideoQualityMode::ultra;
    if (!storeVideoQualityMode(mode)) {
        // The wish holds for this run but would be lost at the next start.
        logMessage("WARN", "VIDEO][QUALITY][UI",
                   std::string("mode not stored key=") + videoQualityModeDefaultsKey +
                       " mode=" + (ultra ? "1" : "0"));
    }
    runtimeStore_->apply(RuntimeUpdate::message(message));
    logInfo("VIDEO][QUALITY][UI", std::string("mode=") + (ultra ? "1" : "0") + " message=" + message);
    if (started_ && mode_ == AppEnvironmentMode::userInterface) postVideoQualityNotification(message);
}

void AppEnvironment::postVideoQualityNotification(const std::string& message) {
    kavro::postVideoQualityNotification(message, userNotifications_);
}

void AppEnvironment::refreshPermissionReport(const std::string& reason) {
    if (permissionOnboarding_) permissionOnboarding_->refreshPermissionReport(reason);
}

void AppEnvironment::startInstallerPermissionOnboarding() {
    if (permissionOnboarding_) permissionOnboarding_->startInstallerPermissionOnboarding();
}

void AppEnvironment::requestScreenRecordingPermission() {
    if (permissionOnboarding_) permissionOnboarding_->requestScreenRecordingPermission();
}

void AppEnvironment::requestAccessibilityPermission() {
    if (permissionOnboarding_) permissionOnboarding_->requestAccessibilityPermission();
}

void AppEnvironment::requestServiceRepair() {
    if (permissionOnboarding_) permissionOnboarding_->requestServiceRepair();
}

void AppEnvironment::requestUSBRefresh(const std::string& reason) {
    if (usbAttachWatch_) usbAttachWatch_->requestUSBRefresh(reason);
}

void AppEnvironment::setLaunchAtLoginEnabled(bool enabled) {
    if (usbAttachWatch_) usbAttachWatch_->setLaunchAtLoginEnabled(enabled);
}

void AppEnvironment::setRemoteAudioEnabled(bool enabled) {
    remoteAudioEnabled.set(enabled);
    audioSessionController_->setPlaybackEnabled(enabled);
}

void AppEnvironment::dumpDiagnostics(const std::string& reason) {
    logInfo("UI", "diagnostics dump action reason=" + reason);
    diagnosticsController_->writeReport(reason);
    flushLogQueue();
}

void AppEnvironment::handleFirstVideoFrameSent(SessionGeneration generation) {
    sessionController_->handleFirstVideoFrameSent(generation);
    if (mode_ == AppEnvironmentMode::loginWindowHelper) {
        logInfo("STARTUP][LOGIN_DIAG",
                "stage=LOGIN:S10 first-video-frame-sent generation=" + std::to_string(generation.rawValue) +
                    " result=remote-login-screen-visible");
    }
}

}  // namespace kavro
