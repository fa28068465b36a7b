// Every operating-system service of one process, as one value. The process's
// entry builds it once (the composition root, or a role's own entry for roles
// without one) with the Linux factory in platform/linux, and hands each
// controller and service the members it needs; tests build one from fakes
// in the same way. Members are shared; each is used from the threads its own
// interface allows. Nothing here is global.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/ApplicationActivation.h"
#include "platform/ApplicationLauncher.h"
#include "platform/AudioOutput.h"
#include "platform/DisplayHDR.h"
#include "platform/DisplayLossMonitor.h"
#include "platform/DisplayRuntimeLibrary.h"
#include "platform/Displays.h"
#include "platform/DistributedNotifications.h"
#include "platform/DragCapturePanel.h"
#include "platform/DragEventTap.h"
#include "platform/GlobalPointer.h"
#include "platform/GlobalVirtualScreenEventTap.h"
#include "platform/H264Compression.h"
#include "platform/H264Decompression.h"
#include "platform/HIDDevices.h"
#include "platform/HostNames.h"
#include "platform/InputEventPoster.h"
#include "platform/KeyDownMonitor.h"
#include "platform/LinkRoutes.h"
#include "platform/LoginWindowEvents.h"
#include "platform/LoginWindowImages.h"
#include "platform/NetworkInterfaceProvider.h"
#include "platform/NetworkRefresh.h"
#include "platform/Pasteboard.h"
#include "platform/PermissionProbes.h"
#include "platform/ProcessTable.h"
#include "platform/ScreenCapture.h"
#include "platform/ScreenLock.h"
#include "platform/ServiceChannel.h"
#include "platform/ServiceJobControl.h"
#include "platform/ServiceManager.h"
#include "platform/SocketCalls.h"
#include "platform/SystemAudioCapture.h"
#include "platform/SystemNotifications.h"
#include "platform/SystemSettings.h"
#include "platform/USBDevices.h"
#include "platform/UserAccounts.h"
#include "platform/UserNotifications.h"
#include "platform/Workspace.h"

namespace kavro::platform {

struct PlatformServices {
    // Which adapters reach the desktop's screen and input, and why ("screen=<path> reason=<why>"),
    // for the log.
    std::string screenPathDescription;
    // The pointer and keys beyond this process's own windows can be watched and grabbed (an X11
    // desktop). A Wayland desktop shows a client only its own windows' input.
    bool desktopPointerReachable = true;
    // Start-up and accounts.
    std::shared_ptr<const ProcessTable> processes;
    std::shared_ptr<const UserAccounts> userAccounts;
    std::shared_ptr<const ConsoleSessionSource> consoleSession;
    std::shared_ptr<const HostNameSource> hostNames;
    // The link.
    std::shared_ptr<NetworkInterfaceProvider> networkInterfaces;
    std::shared_ptr<SocketCalls> sockets;
    std::shared_ptr<LinkRoutes> linkRoutes;
    std::shared_ptr<NetworkRefresher> networkRefresher;
    // Screen and video.
    std::shared_ptr<const DisplayServices> displays;
    std::shared_ptr<DisplayHDRServices> displayHDR;
    std::shared_ptr<ScreenCaptureBackend> screenCapture;
    std::shared_ptr<const ScreenLockState> screenLock;
    // The display server of the session going away; none: it is never reported.
    std::shared_ptr<DisplayLossMonitor> displayLoss;
    std::shared_ptr<LoginWindowImageSource> loginWindowImages;
    std::shared_ptr<const DisplayRuntimeLibrary> displayRuntime;
    std::shared_ptr<H264CompressionFactory> h264Compression;
    std::shared_ptr<H264DecompressionFactory> h264Decompression;
    // Sound.
    std::shared_ptr<SystemAudioCapture> audioCapture;
    std::shared_ptr<AudioOutput> audioOutput;
    // Keyboard and mouse beyond the window: the whole desktop's pointer, the
    // virtual screen's event taps (one per arming), the USB HID emulator and
    // the login window's event system.
    std::shared_ptr<GlobalPointer> globalPointer;
    GlobalVirtualScreenEventTapFactory virtualScreenEventTaps;
    std::shared_ptr<HIDDeviceTransport> hidDevices;
    std::shared_ptr<LoginWindowEventSystem> loginWindowEvents;
    // A second connection to the login window, for the pointer: a post stalled there never holds a key.
    std::shared_ptr<LoginWindowEventSystem> loginWindowPointerEvents;
    // Every key pressed on this desktop, whichever window has the focus (the paste of a peer's
    // files); none: no such key is seen.
    std::shared_ptr<KeyDownMonitor> keyDownMonitor;
    // File drag and drop: the left-button tap (one per session) and its catch window (one per process).
    std::function<std::unique_ptr<DragEventTap>()> dragEventTaps;
    std::function<std::shared_ptr<DragCapturePanel>()> dragCapturePanels;
    // The desktop.
    // Posts the peer's keys and pointer into this desktop (the controlled side).
    std::shared_ptr<InputEventPoster> inputEventPoster;
    std::shared_ptr<Pasteboard> pasteboard;
    std::shared_ptr<const PermissionProbes> permissionProbes;
    std::shared_ptr<SystemNotificationCenter> systemNotifications;
    std::shared_ptr<DistributedNotificationCenter> distributedNotifications;
    std::shared_ptr<UserNotificationCenter> userNotifications;
    std::shared_ptr<SystemSettingsOpener> systemSettings;
    std::shared_ptr<const USBDeviceRegistry> usbDevices;
    std::shared_ptr<ServiceManager> serviceManager;
    // The local channel between the desktop application and a background service: a service
    // listens, the application connects.
    ServiceListenerFactory listenForServiceClients;
    ServiceConnector connectToService;
    // The service manager's verbs on loaded jobs (the boot-time repairs, the user's agents).
    std::shared_ptr<ServiceJobControl> serviceJobControl;
    // Opens the desktop application into the user's graphical session (the supervisor).
    std::shared_ptr<ApplicationLauncher> applicationLauncher;
    // The running desktop application's answer to a second start; none: a second start only ends.
    std::shared_ptr<ApplicationActivation> applicationActivation;
    // Opens the log folder from the tray menu; none: nothing opens.
    std::shared_ptr<Workspace> workspace;
};

}  // namespace kavro::platform
