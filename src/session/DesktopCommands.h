// Every command the person at this machine gives the session services, and
// the one place to read what such a click does: the main window's connect
// button and menu, the tray's entries, the permission panel's buttons, the
// transfer panel's cancel and the launch-at-login setting. Each call goes to
// the service that owns the matter; the parts a mode lacks (permission
// onboarding, the USB attach watch and the virtual screen exist in mode ui
// only) turn their calls into nothing. A click that changes only the desktop
// application's own settings or view (language, same-name policy, full
// screen, the log file) stays with the interface. Built and kept by the
// composition root, which outlives it. Main thread only.
#pragma once

#include <memory>
#include <string>

#include "audio/AudioSessionController.h"
#include "base/Observable.h"
#include "input/virtual_screen/VirtualScreenDirection.h"
#include "runtime/DiagnosticsController.h"
#include "runtime/RuntimeStore.h"
#include "session/PermissionOnboarding.h"
#include "session/SessionController.h"
#include "session/USBAttachWatch.h"
#include "transfer/files/FileTransferSessionController.h"

namespace kavro {

class DesktopCommands {
  public:
    struct Parts {
        std::shared_ptr<RuntimeStore> runtimeStore;
        std::shared_ptr<SessionController> sessionController;
        std::shared_ptr<AudioSessionController> audioSessionController;
        std::shared_ptr<FileTransferSessionController> fileTransferSessionController;
        // Null outside mode ui.
        std::shared_ptr<PermissionOnboarding> permissionOnboarding;
        std::shared_ptr<USBAttachWatch> usbAttachWatch;
        // Null outside mode ui (a test may put another in its place).
        std::shared_ptr<VirtualScreenDirectionSetter> virtualScreenDirection;
    };
    // `diagnostics` and `remoteAudioEnabled` belong to the composition root.
    DesktopCommands(Parts parts, DiagnosticsController& diagnostics, Observable<bool>& remoteAudioEnabled);
    DesktopCommands(const DesktopCommands&) = delete;
    DesktopCommands& operator=(const DesktopCommands&) = delete;

    // The connect/disconnect button of the main window.
    void mainButtonPressed();
    // The window menu's connect: a session with the selected peer.
    void connectSelectedPeer();
    // Ends the session and tells the peer.
    void disconnect(const std::string& reason);
    // The tray's peer entries: the peer the next connection goes to (an unknown id changes nothing).
    void selectPeer(const std::string& peerID);
    // The tray's quality entries: the quality asked of the peer, now and in later sessions.
    void setVideoQuality(VideoQualityMode mode);
    // The tray's virtual-screen entries: the side beyond which the peer's screen lies; nothing
    // without a virtual screen, whose entries the tray then shows disabled.
    bool hasVirtualScreen() const { return parts_.virtualScreenDirection != nullptr; }
    void setVirtualScreenDirection(VirtualScreenState side);
    // The transfer panel's cancel button: ends the running file transfer.
    void cancelFileTransfer();
    // Permission monitor, onboarding and the permission panel's buttons.
    void refreshPermissionReport(const std::string& reason);
    void startInstallerPermissionOnboarding();
    void requestScreenRecordingPermission();
    void requestAccessibilityPermission();
    void requestServiceRepair();
    // The tray's device reset and the launch-at-login setting.
    void requestUSBRefresh(const std::string& reason);
    void setLaunchAtLoginEnabled(bool enabled);
    // The tray's remote-audio switch: off, the controller plays nothing of the
    // peer's sound while the audio channel stays up. On at start; not stored.
    void setRemoteAudioEnabled(bool enabled);
    // One health report, written out before this returns.
    void dumpDiagnostics(const std::string& reason);

  private:
    Parts parts_;
    DiagnosticsController& diagnostics_;
    Observable<bool>& remoteAudioEnabled_;
};

}  // namespace kavro
