#include "platform/linux/LinuxPlatformServices.h"

#include <unistd.h>

#include <cstdlib>

#include "base/FileSystem.h"
#include "base/Paths.h"
#include "platform/linux/LinuxSystemNotificationCenter.h"
#include "platform/linux/ScreenPathChoice.h"
#include "platform/linux/codecs/LibavcodecH264Decompression.h"
#include "platform/linux/codecs/X264Compression.h"
#include "platform/linux/freedesktop/DBusApplicationActivation.h"
#include "platform/linux/freedesktop/DBusDistributedNotificationCenter.h"
#include "platform/linux/freedesktop/FreedesktopNotificationCenter.h"
#include "platform/linux/freedesktop/XdgSystemSettingsOpener.h"
#include "platform/linux/freedesktop/XdgWorkspace.h"
#include "platform/linux/pulseaudio/PulseAudioOutput.h"
#include "platform/linux/pulseaudio/PulseAudioSystemCapture.h"
#include "platform/linux/qt/QtClipboardPasteboard.h"
#include "platform/linux/qt/QtDragCapturePanel.h"
#include "platform/linux/system/HidrawDeviceTransport.h"
#include "platform/linux/system/IPCommandLinkRoutes.h"
#include "platform/linux/system/LinuxHostNames.h"
#include "platform/linux/system/LinuxNetworkInterfaceProvider.h"
#include "platform/linux/system/LinuxNetworkRefresher.h"
#include "platform/linux/system/LinuxSocketCalls.h"
#include "platform/linux/system/LinuxUserAccounts.h"
#include "platform/linux/system/ProcfsProcessTable.h"
#include "platform/linux/system/SysfsUSBDevices.h"
#include "platform/linux/system/UnixServiceChannel.h"
#include "platform/linux/systemd/GraphicalSessionLauncher.h"
#include "platform/linux/systemd/LogindScreenLock.h"
#include "platform/linux/systemd/SystemctlJobControl.h"
#include "platform/linux/systemd/SystemdServiceManager.h"
#include "platform/linux/wayland/PipeWireScreenCapture.h"
#include "platform/linux/wayland/PortalEventPoster.h"
#include "platform/linux/wayland/PortalPermissionProbes.h"
#include "platform/linux/x11/LinuxDisplayHDR.h"
#include "platform/linux/x11/X11DisplayLoss.h"
#include "platform/linux/x11/X11EventPoster.h"
#include "platform/linux/x11/X11GreeterImageSource.h"
#include "platform/linux/x11/X11PermissionProbes.h"
#include "platform/linux/x11/X11ScreenCapture.h"
#include "platform/linux/x11/X11WindowActivation.h"
#include "platform/linux/x11/XInput2DragEventTap.h"
#include "platform/linux/x11/XInput2GlobalPointer.h"
#include "platform/linux/x11/XInput2KeyDownMonitor.h"
#include "platform/linux/x11/XInput2VirtualScreenEventTap.h"
#include "platform/linux/x11/XRandRDisplays.h"
#include "platform/linux/x11/XTestLoginWindowEvents.h"

#ifndef KAVRO_DISPLAY_RUNTIME_LIBRARY
#define KAVRO_DISPLAY_RUNTIME_LIBRARY ""
#endif

namespace kavro::platform {

namespace {

// What a launcher gave this start for bringing a window forward. A start from a terminal or a script
// has no start-up id; on an X display it is dated now, as the person's own action.
ActivationData launchActivationData() {
    ActivationData data;
    if (const char* id = std::getenv("DESKTOP_STARTUP_ID"); id && *id) data.startupID = id;
    if (const char* token = std::getenv("XDG_ACTIVATION_TOKEN"); token && *token)
        data.activationToken = token;
    const char* display = std::getenv("DISPLAY");
    if (data.startupID.empty() && display && *display) data.startupID = newX11StartupID();
    return data;
}

}  // namespace

PlatformServices makeLinuxPlatformServices(std::shared_ptr<PlatformReporter> reporter) {
    PlatformServices services;
    const ScreenPathChoice screenPath = currentScreenPathChoice();
    // XWayland may go away and come back in a Wayland session; an X11 session's server may not.
    const bool waylandSession = currentSessionIsWayland();
    services.screenPathDescription = screenPath.description();
    services.desktopPointerReachable = screenPath.path == ScreenPath::x11;
    // In a Wayland session one portal session serves the capture, the posting and the grants; the
    // bus is reached only once one of them is used.
    std::shared_ptr<DesktopPortalSession> portal;
    if (screenPath.path == ScreenPath::portal) {
        portal = DesktopPortalSession::create(
            {"", joinPath(Paths::userStateDirectory(Paths::homeDirectory()), "desktop-portal-restore-token"),
             reporter});
    }
    auto activation = std::make_shared<DBusApplicationActivation>();
    services.applicationActivation = activation;
    services.processes = std::make_shared<ProcfsProcessTable>(
        [activation](int32_t pid) { return activation->activate(pid, launchActivationData()); });
    services.userAccounts = std::make_shared<PasswdUserAccounts>();
    services.consoleSession = std::make_shared<LogindConsoleSessionSource>();
    services.hostNames = std::make_shared<LinuxHostNames>();
    services.networkInterfaces = std::make_shared<LinuxNetworkInterfaceProvider>();
    services.sockets = std::make_shared<LinuxSocketCalls>();
    services.linkRoutes = std::make_shared<IPCommandLinkRoutes>();
    services.networkRefresher = std::make_shared<LinuxNetworkRefresher>(services.linkRoutes);
    services.displays = std::make_shared<XRandRDisplayServices>();
    services.displayLoss = std::make_shared<X11DisplayLossMonitor>(!waylandSession);
    services.displayHDR = std::make_shared<LinuxDisplayHDRServices>(services.displays);
    if (portal) {
        services.screenCapture =
            std::make_shared<PipeWireScreenCaptureBackend>(portal, services.displays, reporter);
    } else {
        services.screenCapture = std::make_shared<X11ScreenCaptureBackend>(services.displays);
    }
    services.screenLock = std::make_shared<LogindScreenLockState>();
    services.loginWindowImages =
        std::make_shared<X11GreeterImageSource>(services.consoleSession, services.displays);
    // Never unloaded: a stream of the library may still call into it while the process ends.
    static const auto* displayRuntime = new DisplayRuntimeLibrary(KAVRO_DISPLAY_RUNTIME_LIBRARY);
    services.displayRuntime =
        std::shared_ptr<const DisplayRuntimeLibrary>(displayRuntime, [](const DisplayRuntimeLibrary*) {});
    services.h264Compression = std::make_shared<X264CompressionFactory>();
    services.h264Decompression = std::make_shared<LibavcodecH264DecompressionFactory>();
    services.audioCapture = std::make_shared<PulseAudioSystemCapture>();
    services.audioOutput = std::make_shared<PulseAudioOutput>();
    // What the injector posts, for the drag tap to tell it from other XTest clients' events.
    auto postedPointer = std::make_shared<PostedPointerRecord>();
    if (portal) {
        services.inputEventPoster = std::make_shared<PortalEventPoster>(portal);
    } else {
        services.inputEventPoster = std::make_shared<X11EventPoster>(services.displays, postedPointer);
    }
    services.globalPointer = XInput2GlobalPointer::create();
    services.virtualScreenEventTaps = XInput2VirtualScreenEventTap::factory();
    // Each open looks for the emulator again; the greeter's display is found on open.
    services.hidDevices =
        std::make_shared<HidrawDeviceTransport>(Paths::system("/sys"), Paths::system("/dev"));
    services.loginWindowEvents = std::make_shared<XTestLoginWindowEvents>();
    services.loginWindowPointerEvents = std::make_shared<XTestLoginWindowEvents>();
    // Presses go to whichever main executor the process has installed by then.
    services.keyDownMonitor = std::make_shared<XInput2KeyDownMonitor>(nullptr);
    services.dragEventTaps = [postedPointer] { return std::make_unique<XInput2DragEventTap>(postedPointer); };
    // The window needs the desktop application's QApplication; elsewhere it shows nothing.
    services.dragCapturePanels = [] { return makeQtDragCapturePanel(); };
    // Both open their X connection on first use.
    services.pasteboard = makeQtClipboardPasteboard(waylandSession);
    if (portal) {
        services.permissionProbes = std::make_shared<PortalPermissionProbes>(portal);
    } else {
        services.permissionProbes = std::make_shared<X11PermissionProbes>();
    }
    services.systemNotifications = std::make_shared<LinuxSystemNotificationCenter>();
    services.distributedNotifications = std::make_shared<DBusDistributedNotificationCenter>();
    services.userNotifications = std::make_shared<FreedesktopNotificationCenter>();
    services.systemSettings = std::make_shared<XdgSystemSettingsOpener>();
    services.usbDevices = std::make_shared<SysfsUSBDeviceRegistry>();
    // systemd, writing definitions for this process's own executable.
    SystemdServiceManager::Configuration serviceManager;
    serviceManager.systemctl = Paths::system("/usr/bin/systemctl");
    serviceManager.pkexec = Paths::system("/usr/bin/pkexec");
    serviceManager.executable = Paths::executablePath();
    serviceManager.systemFolder = Paths::systemServiceDirectory();
    serviceManager.allUsersFolder = Paths::systemUserServiceDirectory();
    serviceManager.userFolder = Paths::userServiceDirectory(Paths::homeDirectory());
    serviceManager.systemPackageFolders = {Paths::system("/usr/lib/systemd/system"),
                                           Paths::system("/lib/systemd/system")};
    serviceManager.userPackageFolders = {Paths::system("/usr/lib/systemd/user"),
                                         Paths::system("/lib/systemd/user")};
    serviceManager.privileged = ::geteuid() == 0;
    services.serviceManager = std::make_shared<SystemdServiceManager>(std::move(serviceManager));
    services.listenForServiceClients = listenOnUnixSocket;
    services.connectToService = connectToUnixSocket;
    SystemctlJobControl::Configuration jobControl;
    jobControl.systemctl = Paths::system("/usr/bin/systemctl");
    jobControl.euid = ::geteuid();
    services.serviceJobControl = std::make_shared<SystemctlJobControl>(std::move(jobControl));
    services.applicationLauncher = std::make_shared<GraphicalSessionLauncher>(services.consoleSession);
    services.workspace = std::make_shared<XdgWorkspace>();
    return services;
}

}  // namespace kavro::platform
