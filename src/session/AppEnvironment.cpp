#include "session/AppEnvironment.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <filesystem>

#include "base/Paths.h"
#include "platform/PermissionProbes.h"
#include "platform/SocketCalls.h"
#include "runtime/DiagnosticMode.h"
#include "runtime/Logger.h"
#include "session/AppEnvironmentFactories.h"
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

// The tag of a background mode's lines; empty in mode ui.
std::string backgroundTag(AppEnvironmentMode mode) {
    switch (mode) {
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
      permissionReport(PermissionReport::current(*platform.permissionProbes, *platform.serviceManager)),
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
    const bool loginWindowMode = mode_ == AppEnvironmentMode::loginWindowHelper;
    videoPipelines_ = dependencies.videoPipelines
                          ? dependencies.videoPipelines(runtimeStore_, videoChannelHooks(), platform_)
                          : makeVideoPipelines(runtimeStore_, videoChannelHooks(), platform_);
    inputSessionController_ =
        makeInputSession(runtimeStore_, platform_, std::move(dependencies.inputServices));
    // The file-transfer and drag-and-drop controllers attach to its hooks once they exist (makeDragDrop).
    controlledInputSessionController_ = makeControlledInputSession(
        runtimeStore_, platform_, loginWindowMode, std::move(dependencies.controlledInputServices));
    audioSessionController_ = makeAudioSession(runtimeStore_, platform_);
    makeTransfer(dependencies);
    makeDragDrop();
    pasteMonitor_ = makePasteMonitor(platform_, fileTransferSessionController_);
    auto input = std::make_shared<SessionInputChannel>(inputSessionController_);
    pipelineCoordinator_ = makePipelineCoordinator(
        videoPipelines_, input, controlledInputSessionController_, audioSessionController_,
        clipboardSessionController_,
        loginWindowMode ? ControlledPipelineProfile::loginWindowMinimal : ControlledPipelineProfile::full);
    sessionController_->setPipelineCoordinator(pipelineCoordinator_,
                                               SessionChannelControls{videoPipelines_.controlled, input});
    sessionController_->setControlledConnectedHandler(
        controlledConnectedHandler(std::move(dependencies.requestAutoMinimize)));
    discoveryController_ = makeDiscovery(runtimeStore_, localIdentity_, platform_, sessionController_,
                                         std::move(dependencies.discovery));

    if (mode_ == AppEnvironmentMode::userInterface) makeDesktop(dependencies);

    diagnosticsController_ = std::make_unique<DiagnosticsController>(
        runtimeStore_, dependencies.diagnosticsExecutor,
        localDisplaySize(platform_.displays, std::move(dependencies.windowDisplayID)));
    commands_ = makeCommands();

    std::weak_ptr<AppEnvironment> weakEnvironment = weak_from_this();
    sessionController_->setVideoQualityHandler(
        [weakEnvironment](VideoQualityMode mode, const std::string& message) {
            if (auto environment = weakEnvironment.lock()) environment->setVideoQualityMode(mode, message);
        });
    const VideoQualityMode stored = storedVideoQualityMode();
    videoQualityMode.set(stored);
    sessionController_->setDesiredVideoQuality(stored);
}

std::unique_ptr<DesktopCommands> AppEnvironment::makeCommands() {
    return std::make_unique<DesktopCommands>(
        DesktopCommands::Parts{.runtimeStore = runtimeStore_,
                               .sessionController = sessionController_,
                               .audioSessionController = audioSessionController_,
                               .fileTransferSessionController = fileTransferSessionController_,
                               .permissionOnboarding = permissionOnboarding_,
                               .usbAttachWatch = usbAttachWatch_,
                               .virtualScreenDirection = virtualScreenDirection_},
        *diagnosticsController_, remoteAudioEnabled);
}

VideoChannelHooks AppEnvironment::videoChannelHooks() {
    VideoChannelHooks hooks;
    hooks.sessionController = sessionController_;
    hooks.firstFrameSent = [weakEnvironment = weak_from_this(), mode = mode_](SessionGeneration generation) {
        if (auto environment = weakEnvironment.lock()) {
            environment->handleFirstVideoFrameSent(generation);
        } else if (mode == AppEnvironmentMode::loginWindowHelper) {
            logInfo("STARTUP][LOGIN_DIAG", "stage=LOGIN:S10 first-video-frame-sent generation=" +
                                               std::to_string(generation.rawValue) +
                                               " result=remote-login-screen-visible");
        }
    };
    return hooks;
}

void AppEnvironment::makeTransfer(AppEnvironmentDependencies& dependencies) {
    const std::shared_ptr<platform::Pasteboard> pasteboard = platform_.pasteboard;
    fileTransferSessionController_ =
        makeFileTransferSession(runtimeStore_, pasteboard, std::move(dependencies.fileTransferServices));
    clipboardSessionController_ = ClipboardSessionController::create(
        runtimeStore_, pasteboard, {std::move(dependencies.clipboardTransport), nullptr});
    clipboardSessionController_->setFileTransferController(fileTransferSessionController_);
    fileTransferSessionController_->setPacketSender(clipboardSessionController_->packetSender());
}

std::function<void()> AppEnvironment::controlledConnectedHandler(
    std::function<void(const std::string& reason)> requestAutoMinimize) const {
    if (mode_ == AppEnvironmentMode::userInterface) {
        return [requestAutoMinimize = std::move(requestAutoMinimize)] {
            if (requestAutoMinimize) requestAutoMinimize("remote-controller-connected");
        };
    }
    return [tag = backgroundTag(mode_), mode = mode_] {
        logInfo(tag, "remote controller connected while background controlled service owns session");
        if (mode == AppEnvironmentMode::loginWindowHelper) {
            logInfo("STARTUP][LOGIN_DIAG",
                    "stage=LOGIN:S09_CONTROLLED remote-controller-connected waiting=first-video-frame");
        }
    };
}

void AppEnvironment::makeDragDrop() {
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
    injectedPasteTarget_ = makeInjectedPasteForwarder(fileTransferSessionController_);
    controlledInputSessionController_->attachFileTransferController(injectedPasteTarget_);
    controlledInputSessionController_->attachDragDropController(dragDropGestures_);
}

void AppEnvironment::makeDesktop(AppEnvironmentDependencies& dependencies) {
    std::weak_ptr<AppEnvironment> weakEnvironment = weak_from_this();
    usbServerBridge_ = std::move(dependencies.usbServerBridge);
    userNotifications_ = platform_.userNotifications;
    auto permissionServices =
        dependencies.permissionServices
            ? std::move(dependencies.permissionServices)
            : std::make_shared<SystemPermissionServices>(platform_.permissionProbes, platform_.systemSettings,
                                                         platform_.serviceManager);

    // The bridge is drag and drop's; file drags cross the edge through it.
    virtualScreenController_ = VirtualScreenController::create(
        runtimeStore_, inputSessionController_, dragDropGestures_, dragDropGestures_,
        virtualScreenFileDragBridge_,
        dependencies.virtualScreenServices ? std::move(*dependencies.virtualScreenServices)
                                           : desktopVirtualScreenServices(platform_));
    // The virtual screen follows the desktop's pointer beyond the window; without it, it stays off.
    if (!virtualScreenDirection_ && platform_.desktopPointerReachable)
        virtualScreenDirection_ = virtualScreenController_;
    lifecycle_ = makeSystemLifecycle(runtimeStore_, sessionController_, discoveryController_,
                                     virtualScreenController_, permissionServices, platform_);

    PermissionDesktopHandlers desktop;
    desktop.requestInitialPresentation = std::move(dependencies.requestInitialPresentation);
    desktop.registerUSBServer = std::move(dependencies.registerUSBServer);
    desktop.publishServiceRequest = [weakEnvironment](const PrivilegedServiceRequest& request) {
        if (auto environment = weakEnvironment.lock()) environment->privilegedServiceRequest.set(request);
    };
    desktop.startUSBServerBridge = [weakEnvironment](bool launchAtLogin) {
        auto environment = weakEnvironment.lock();
        if (environment && environment->usbServerBridge_) environment->usbServerBridge_->start(launchAtLogin);
    };
    permissionOnboarding_ =
        PermissionOnboarding::create(permissionReport, runtimeStore_, std::move(permissionServices), desktop);

    usbAttachWatch_ = makeUSBAttachWatch();
}

std::shared_ptr<USBAttachWatch> AppEnvironment::makeUSBAttachWatch() {
    std::weak_ptr<AppEnvironment> weakEnvironment = weak_from_this();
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
    return USBAttachWatch::create(std::move(usb));
}

void AppEnvironment::noteStartupMaintenance(const std::optional<platform::ServiceOperationResult>& failure) {
    if (mode_ != AppEnvironmentMode::userInterface || !permissionOnboarding_) return;
    const bool wasInstalled = permissionReport.get().privilegedService == PermissionReport::Status::granted;
    permissionOnboarding_->refreshPermissionReport("startup maintenance finished");
    permissionOnboarding_->noteServiceRegistration(failure);
    const bool installed = permissionReport.get().privilegedService == PermissionReport::Status::granted;
    // The client found no service at its start; the maintenance has just installed it.
    if (started_ && installed && !wasInstalled && usbServerBridge_) usbServerBridge_->start(launchAtLogin_);
}

void AppEnvironment::start(bool launchAtLogin) {
    if (started_) return;
    started_ = true;
    launchAtLogin_ = launchAtLogin;
    configureProcessLogging(kavroBuildVersion);
    logInfo("APP", std::string("start version=") + kavroBuildVersion + " pid=" + std::to_string(::getpid()) +
                       " mode=" + rawString(mode_) + " bundle=" + ownBundleIdentifier() +
                       " arch=" + machineText(false) + " os=" + machineText(true));
    logInfo("APP", std::string("log_mode=shared-single-file diagnostics=") +
                       (isDiagnosticModeEnabled() ? "extended" : "standard") +
                       " log=" + currentLogFilePath() + " home=" + Paths::homeDirectory());
    logMessage("INFO", "APP", "desktop " + platform_.screenPathDescription);
    if (mode_ == AppEnvironmentMode::userInterface) {
        // Grants the desktop gives per session are taken up now, so a connect never waits on its dialog.
        platform_.permissionProbes->resumeGrants();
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
        if (platform_.desktopPointerReachable) virtualScreenController_->start();
        lifecycle_.controller->start();
        permissionOnboarding_->startPermissionMonitor();
        diagnosticsController_->start();
        logInfo("STARTUP][HANDOFF", "desktop ownership=ui session_server=disabled usb_root=on-demand");
        return;
    }
    sessionController_->start();
    discoveryController_->start();
    const PermissionReport report =
        PermissionReport::current(*platform_.permissionProbes, *platform_.serviceManager);
    runtimeStore_->set(&RuntimeSnapshot::permission, report.permissionState());
    logInfo(backgroundTag(mode_), "controlled pipeline start permission=" + report.summary() + " display=" +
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
        lifecycle_.controller->stop();
        virtualScreenController_->stop();
    }
    sessionController_->stop();
    discoveryController_->stop();
    logInfo("APP", "stop complete mode=" + rawString(mode_));
    flushLogQueue();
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

void AppEnvironment::handleFirstVideoFrameSent(SessionGeneration generation) {
    sessionController_->handleFirstVideoFrameSent(generation);
    if (mode_ == AppEnvironmentMode::loginWindowHelper) {
        logInfo("STARTUP][LOGIN_DIAG",
                "stage=LOGIN:S10 first-video-frame-sent generation=" + std::to_string(generation.rawValue) +
                    " result=remote-login-screen-visible");
    }
}

}  // namespace kavro
