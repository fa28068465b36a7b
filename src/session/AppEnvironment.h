// The composition root of a pipeline process (the desktop application, the
// login-window helper, the session server): builds every session service once
// in a fixed order (the building steps are AppEnvironmentFactories'), wires
// them with weak links and small closures, starts and stops them in the order
// its mode asks for, and publishes observable values for the desktop
// interface. It hands out only what that interface plugs into; every command
// a person gives goes through its DesktopCommands. Built once per process and
// kept until it ends. Main thread only.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "audio/AudioSessionController.h"
#include "base/Executor.h"
#include "base/Observable.h"
#include "discovery/DiscoveryController.h"
#include "input/virtual_screen/VirtualScreenController.h"
#include "input/virtual_screen/VirtualScreenDirection.h"
#include "model/EnumTraits.h"
#include "model/ServiceStatus.h"
#include "platform/PlatformServices.h"
#include "runtime/DiagnosticsController.h"
#include "runtime/RuntimeStore.h"
#include "session/AppEnvironmentFactories.h"
#include "session/DesktopCommands.h"
#include "session/DragDropGestures.h"
#include "session/PermissionOnboarding.h"
#include "session/PermissionReport.h"
#include "session/SessionController.h"
#include "session/SessionPipelineCoordinator.h"
#include "session/SystemLifecycleController.h"
#include "session/USBAttachWatch.h"
#include "session/USBServerBridge.h"
#include "session/VideoPipelines.h"
#include "session/VideoQualityPersistence.h"
#include "transfer/clipboard/ClipboardSessionController.h"
#include "transfer/dragdrop/DragDropSessionController.h"
#include "transfer/files/FileTransferSessionController.h"
#include "transfer/files/RemoteFilePasteMonitor.h"

namespace kavro {

enum class AppEnvironmentMode { userInterface, bootService, loginWindowHelper, sessionServerUser };

template <>
struct EnumTraits<AppEnvironmentMode> {
    static constexpr auto rawValues = enumTable<AppEnvironmentMode, std::string_view>(
        {"ui", "boot-service", "loginwindow-helper", "session-server-user"});
};

// Seams for tests; every member left empty means the real service. The
// operating system's services come from the PlatformServices value instead.
struct AppEnvironmentDependencies {
    SessionControllerDependencies session;
    DiscoveryServiceDependencies discovery;
    VideoPipelineFactory videoPipelines;
    // The controller input session's client and emulator worker; none: the link's client and a worker
    // over the platform's HID device.
    InputSessionController::Services inputServices;
    // The controlled input session's server, injector (or the poster it posts to) and permission probes;
    // none: the link's server, an injector over the platform's event poster and the platform's probes.
    ControlledInputSessionController::Services controlledInputServices;
    // The file transfer controller's worker, server and client (default: the real ones).
    FileTransferSessionController::Services fileTransferServices;
    // The clipboard channel's transport; none: TCP.
    std::shared_ptr<ClipboardTransport> clipboardTransport;
    std::shared_ptr<Executor> diagnosticsExecutor;
    // The display that holds the main window, once there is one; none (or 0): the primary display
    // is the local display of the health report.
    std::function<std::optional<uint32_t>()> windowDisplayID;

    // The desktop mode's parts. The USB link client and the two desktop
    // interface hooks are installed by the layers that build them; without
    // them their calls are skipped.
    std::shared_ptr<USBServerBridge> usbServerBridge;
    // The window coordinator: present the main window while its first presentation is pending.
    std::function<void(const std::string& reason)> requestInitialPresentation;
    // The window coordinator: hide the main window to the background once a remote controller is connected.
    std::function<void(const std::string& reason)> requestAutoMinimize;
    // The start-up jobs: register the root USB link service as the person asked (off the main
    // thread; the outcome on it).
    std::function<void(ServiceRegistrationDone done)> registerUSBServer;
    std::shared_ptr<PermissionServices> permissionServices;
    // The virtual screen's event tap, pointer, displays, permissions and defaults; none: the platform's.
    std::optional<VirtualScreenServices> virtualScreenServices;
    // What the tray's virtual-screen entries set in place of the virtual screen controller; none: the
    // controller (mode ui).
    std::shared_ptr<VirtualScreenDirectionSetter> virtualScreenDirection;
};

class AppEnvironment : public std::enable_shared_from_this<AppEnvironment> {
  public:
    // Keeps its own copy of `platform` and hands each service the members it needs.
    static std::shared_ptr<AppEnvironment> create(AppEnvironmentMode mode,
                                                  const std::optional<std::string>& peerIDSuffix,
                                                  platform::PlatformServices platform,
                                                  AppEnvironmentDependencies dependencies = {});
    AppEnvironment(const AppEnvironment&) = delete;
    AppEnvironment& operator=(const AppEnvironment&) = delete;

    // Both idempotent; start after stop starts everything again.
    void start(bool launchAtLogin);
    void stop();
    // Every command a person gives: the window and its menu, the tray, the panels.
    DesktopCommands& commands() { return *commands_; }
    // The session controller's report of the desired quality: published, stored for the next
    // start, shown as the status message, and announced by a notification once started in mode ui.
    void setVideoQualityMode(VideoQualityMode mode, const std::string& message);
    // The controlled video pipeline sent the first frame of a generation.
    void handleFirstVideoFrameSent(SessionGeneration generation);
    // The launch's start-up maintenance ended (mode ui): what kept the USB link service from being
    // registered, if anything, for the card; the client connects to a service it registered.
    void noteStartupMaintenance(const std::optional<platform::ServiceOperationResult>& failure);

    bool isStarted() const { return started_; }

    // What the desktop interface plugs into. The session's state, to show and follow.
    const std::shared_ptr<RuntimeStore>& runtimeStore() const { return runtimeStore_; }
    // Where decoded frames meet the window's video view; none with channels that show nothing.
    const std::shared_ptr<VideoFramePresenter>& presenter() const { return videoPipelines_.presenter; }
    // The main window's capture view: the controller side's input path (its hot path), the
    // drag-and-drop calls and the virtual screen (mode ui only; null elsewhere) it hands the pointer to.
    const std::shared_ptr<InputSessionController>& inputSessionController() const {
        return inputSessionController_;
    }
    const std::shared_ptr<DragDropGestures>& dragDropGestures() const { return dragDropGestures_; }
    const std::shared_ptr<VirtualScreenController>& virtualScreenController() const {
        return virtualScreenController_;
    }
    // The drag-and-drop overlay's state.
    const std::shared_ptr<DragDropSessionController>& dragDropSessionController() const {
        return dragDropSessionController_;
    }
    // The window's hooks into file transfer (the same-name policy, whether the window has the focus).
    const std::shared_ptr<FileTransferSessionController>& fileTransferSessionController() const {
        return fileTransferSessionController_;
    }

    Observable<KAVROUSBServerStatus> usbServerStatus;
    Observable<KAVROSessionServerStatus> sessionServerStatus;
    Observable<PermissionReport> permissionReport;
    // The last request for the USB link service (mode ui).
    Observable<PrivilegedServiceRequest> privilegedServiceRequest;
    Observable<VideoQualityMode> videoQualityMode;
    Observable<bool> remoteAudioEnabled;

  private:
    // Tests look at the parts it built through this (tests/session/AppEnvironmentInspector.h).
    friend class AppEnvironmentInspector;

    AppEnvironment(AppEnvironmentMode mode, const std::optional<std::string>& peerIDSuffix,
                   platform::PlatformServices platform, AppEnvironmentDependencies& dependencies);
    void wire(AppEnvironmentDependencies& dependencies);
    // Every command a person gives, over the services it was built with.
    std::unique_ptr<DesktopCommands> makeCommands();
    VideoChannelHooks videoChannelHooks();
    // File transfer and the clipboard channel that carries its packets.
    void makeTransfer(AppEnvironmentDependencies& dependencies);
    // Drag and drop, and the controlled input's hooks into file transfer and drag and drop.
    void makeDragDrop();
    // What a controlled session's connection does: hide the window in mode ui, log elsewhere.
    std::function<void()> controlledConnectedHandler(
        std::function<void(const std::string& reason)> requestAutoMinimize) const;
    // The virtual screen, lifecycle controller, permission onboarding and USB attach watch of mode ui.
    void makeDesktop(AppEnvironmentDependencies& dependencies);
    // Device resets and the launch-at-login wish go to the USB link client, while there is one.
    std::shared_ptr<USBAttachWatch> makeUSBAttachWatch();
    void postVideoQualityNotification(const std::string& message);

    AppEnvironmentMode mode_;
    const platform::PlatformServices platform_;
    PeerIdentity localIdentity_;
    std::shared_ptr<RuntimeStore> runtimeStore_;
    std::shared_ptr<SessionController> sessionController_;
    VideoPipelines videoPipelines_;
    std::shared_ptr<InputSessionController> inputSessionController_;
    std::shared_ptr<ControlledInputSessionController> controlledInputSessionController_;
    std::shared_ptr<AudioSessionController> audioSessionController_;
    std::shared_ptr<FileTransferSessionController> fileTransferSessionController_;
    std::shared_ptr<ClipboardSessionController> clipboardSessionController_;
    std::shared_ptr<VirtualScreenFileDragBridge> virtualScreenFileDragBridge_;
    std::shared_ptr<DragDropSessionController> dragDropSessionController_;
    std::shared_ptr<DragDropGestures> dragDropGestures_;
    std::shared_ptr<InjectedPasteTarget> injectedPasteTarget_;
    std::shared_ptr<RemoteFilePasteMonitor> pasteMonitor_;
    std::shared_ptr<SessionPipelineCoordinator> pipelineCoordinator_;
    std::shared_ptr<DiscoveryController> discoveryController_;
    std::unique_ptr<DiagnosticsController> diagnosticsController_;
    std::shared_ptr<platform::UserNotificationCenter> userNotifications_;
    std::shared_ptr<USBServerBridge> usbServerBridge_;
    Subscription usbServerStatusObserver_;
    std::shared_ptr<VirtualScreenController> virtualScreenController_;
    SystemLifecycleParts lifecycle_;
    std::shared_ptr<PermissionOnboarding> permissionOnboarding_;
    std::shared_ptr<USBAttachWatch> usbAttachWatch_;
    std::shared_ptr<VirtualScreenDirectionSetter> virtualScreenDirection_;
    std::unique_ptr<DesktopCommands> commands_;
    bool started_ = false;
    bool launchAtLogin_ = false;
};

}  // namespace kavro
